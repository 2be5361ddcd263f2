/*
 * Turns a release feed into an installed version in three steps that the caller runs in order:
 * check reads the manifest, download fetches the package and verifies its signature, and install
 * unpacks it and points "current" at it. The AvailableUpdate from check goes through all three,
 * and its values are unverified until download has succeeded. Facility keeps only its
 * configuration, key and comparator between calls. Installing works under scratch names that are
 * renamed into place, with the switch of "current" coming after the version's folder is complete.
 */
#include "services/updates/update_facility.hpp"

#include "services/updates/update_package.hpp"
#include "util/file.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/core.h>
#include <system_error>

namespace fs = std::filesystem;

namespace services::updater {

namespace {

const char* const k_versions = "versions";
const char* const k_current = "current";

// An address from which no origin can be read fails too, whatever `https_only` says. `what` only
// names the address in the message.
util::Status check_address(std::string_view url, bool https_only, std::string_view what)
{
    auto origin = util::http::origin_of(url);
    if (!origin || (https_only && !origin->starts_with("https://"))) {
        return util::fail(fmt::format("the {} address is not an {} address: {}", what,
                                      https_only ? "https" : "http or https", util::to_valid_utf8(url)));
    }
    return {};
}

util::Result<AvailableUpdate> read_manifest(std::string_view body)
{
    auto manifest = util::parse_json_strict(body);
    if (!manifest || !manifest->is_object()) {
        return util::fail(fmt::format("the update feed's manifest is not a JSON object{}",
                                      manifest ? "" : ": " + manifest.error()));
    }
    auto field = [&](std::string_view key) -> util::Result<std::string> {
        auto value = util::get_string(*manifest, key);
        if (!value) {
            return util::fail(fmt::format("the update feed's manifest is not valid: {}", value.error()));
        }
        return value;
    };
    AvailableUpdate update;
    update.version = PALOMEX_TRY(field("version"));
    update.url = PALOMEX_TRY(field("url"));
    update.signature = PALOMEX_TRY(field("signature"));
    return update;
}

// A name beside the final one, for work in progress that a rename then puts in place.
fs::path scratch_path(const fs::path& folder, std::string_view purpose)
{
    // Staying in the same folder keeps the later rename within one file system; the random part
    // keeps separate attempts from colliding.
    return folder / fmt::format(".{}-{}", purpose, util::random_token(9));
}

// Points "current" at the version with one rename, so a launcher sees the old link or the new.
util::Status switch_current(const fs::path& root, std::string_view version)
{
    fs::path link = scratch_path(root, "current");
    std::error_code ec;
    // The target is relative, for example "versions/1.4.0", and is resolved from the install root.
    // The scratch name is needed because create_symlink fails on an existing name, while rename
    // replaces the old link itself and not the folder it names.
    fs::create_symlink(fs::path(k_versions) / version, link, ec);
    if (!ec) {
        fs::rename(link, root / k_current, ec);
    }
    if (ec) {
        std::error_code ignored;
        fs::remove(link, ignored);
        return util::fail(fmt::format("the update could not be made current: {}", ec.message()));
    }
    return {};
}

// Old versions go once the new one is current; the running one stays.
void remove_old_versions(const fs::path& versions, std::string_view installed,
                         const std::optional<fs::path>& keep)
{
    std::error_code ec;
    std::optional<fs::path> kept;
    if (keep) {
        // Canonical paths are compared, so a folder given through a link or with ".." in it still
        // matches its entry.
        kept = fs::weakly_canonical(*keep, ec);
    }
    // Collected first, so that nothing is deleted while the folder is being walked. Scratch
    // entries, such as the folder install has just replaced, are collected as well.
    std::vector<fs::path> old;
    for (const auto& entry : fs::directory_iterator(versions, ec)) {
        if (entry.path().filename() == installed) {
            continue;
        }
        std::error_code canonical_error;
        if (kept && fs::weakly_canonical(entry.path(), canonical_error) == *kept) {
            continue;
        }
        old.push_back(entry.path());
    }
    for (const auto& path : old) {
        fs::remove_all(path, ec);
    }
}

} // namespace

Facility::Facility(FacilityConfig config, PublicKey key, VersionComparator differs)
    : m_config(std::move(config)), m_key(key), m_differs(differs)
{
}

// The constructor is private, so a Facility built here has a parsed key and an allowed feed
// address, and the other methods do not test them again.
util::Result<Facility> Facility::build(FacilityConfig config, VersionComparator differs)
{
    if (config.public_key.empty()) {
        return util::fail("this copy was built without an update-signing key");
    }
    PublicKey key = PALOMEX_TRY(read_public_key(config.public_key));
    PALOMEX_TRY_STATUS(check_address(config.feed_url, config.https_only, "update feed"));
    return Facility(std::move(config), key, differs);
}

util::Result<std::optional<AvailableUpdate>> Facility::check(const Version& running) const
{
    util::http::Request request;
    request.url = m_config.feed_url;
    request.max_body_bytes = m_config.max_manifest_bytes;
    auto reply = util::http::send(request);
    if (!reply) {
        return util::fail(
            fmt::format("the update feed could not be read: {}", util::http::log_text(reply.error())));
    }
    if (reply->status < 200 || reply->status >= 300) {
        return util::fail(fmt::format("Update feed request failed with status: {}", reply->status));
    }
    AvailableUpdate update = PALOMEX_TRY(read_manifest(reply->body));
    auto offered = parse_version(update.version);
    if (!offered) {
        return util::fail(fmt::format("the update feed offers a version that is not a semantic version: {}",
                                      util::to_valid_utf8(update.version)));
    }
    // Comes before the check of the package address, so a manifest without an update is no error
    // even if its address would be refused.
    if (!m_differs(*offered, running)) {
        return std::optional<AvailableUpdate>();
    }
    PALOMEX_TRY_STATUS(check_address(update.url, m_config.https_only, "update package"));
    return std::optional<AvailableUpdate>(std::move(update));
}

util::Result<std::string> Facility::download(const AvailableUpdate& update) const
{
    util::http::Request request;
    request.url = update.url;
    request.max_body_bytes = m_config.max_package_bytes;
    auto reply = util::http::send(request);
    if (!reply) {
        return util::fail(
            fmt::format("the update could not be downloaded: {}", util::http::log_text(reply.error())));
    }
    if (reply->status < 200 || reply->status >= 300) {
        return util::fail(fmt::format("Download request failed with status: {}", reply->status));
    }
    // The offered version is verified together with the bytes: a package signed for 1.2.0 fails
    // when the feed offers it as 1.3.0.
    PALOMEX_TRY_STATUS(verify_release(m_key, update.version, reply->body, update.signature));
    return std::move(reply->body);
}

// The signature is not checked here, so the package must be the bytes that download answered for
// this same update.
util::Status Facility::install(const AvailableUpdate& update, std::string_view package) const
{
    // The version names a folder; only a semantic version (no "/", never "..") may.
    if (!parse_version(update.version)) {
        return util::fail("the update's version cannot name a folder");
    }
    fs::path versions = m_config.install_root / k_versions;
    std::error_code ec;
    fs::create_directories(versions, ec);
    if (ec) {
        return util::fail(fmt::format("the update could not be installed: {}", ec.message()));
    }
    fs::path incoming = scratch_path(versions, "incoming");
    PALOMEX_TRY_STATUS(unpack_package(package, incoming, m_config.max_unpacked_bytes));

    fs::path destination = versions / update.version;
    std::optional<fs::path> replaced;
    std::error_code absent;
    // Links are not followed, so a dangling link counts as present too. What is there must be
    // moved aside first, because a rename cannot replace a folder that has files in it.
    if (fs::symlink_status(destination, absent).type() != fs::file_type::not_found) {
        replaced = scratch_path(versions, "replaced");
        fs::rename(destination, *replaced, ec);
    }
    if (!ec) {
        fs::rename(incoming, destination, ec);
    }
    // If moving the old folder aside was what failed, the rename back finds nothing and its error
    // is dropped; `ec` keeps the first error for the message.
    if (ec) {
        std::error_code ignored;
        fs::remove_all(incoming, ignored);
        if (replaced) {
            fs::rename(*replaced, destination, ignored);
        }
        return util::fail(fmt::format("the update could not be installed: {}", ec.message()));
    }
    // A failure returns before the clean-up, so the version that "current" still names is not
    // removed.
    PALOMEX_TRY_STATUS(switch_current(m_config.install_root, update.version));
    remove_old_versions(versions, update.version, m_config.keep);
    return {};
}

// Only the link is read, so a link whose folder is gone still gives a path. A target of
// "versions/1.4.0" is answered as that path under the install root.
std::optional<fs::path> current_version_folder(const fs::path& install_root)
{
    std::error_code ec;
    fs::path link = install_root / k_current;
    if (!fs::is_symlink(link, ec)) {
        return std::nullopt;
    }
    fs::path target = fs::read_symlink(link, ec);
    if (ec) {
        return std::nullopt;
    }
    return target.is_absolute() ? target : install_root / target;
}

} // namespace services::updater
