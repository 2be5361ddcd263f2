/*
 * Keeps a downloaded set of QC scripts up to date on disk. An update fetches the bundle, checks
 * its signature over the raw body before parsing it, compares its version with the installed one,
 * checks each path and digest, writes everything to an "incoming" folder beside the live one and
 * then swaps the two by renaming. The folders themselves are the shared state: the ".version" and
 * ".signed-by" files in them tell later calls what is installed and whether it was checked.
 * recover_interrupted_swap repairs what a swap cut short leaves behind, and relies on the order in
 * which the staging folder is filled.
 */
#include "services/tools/qc_scripts.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/app/worker.hpp"
#include "services/tools/photo_qc.hpp"
#include "services/updates/update_signature.hpp"
#include "util/file.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <compare>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::qc_scripts {

namespace {

// 86,400 seconds is one day; script_update_thread waits this long after a failed update as well as
// after a good one.
constexpr std::chrono::seconds k_update_interval{86'400};
// Marks a live set whose bundle's signature was checked, with the key it was checked with.
constexpr const char* k_signed_by_file = ".signed-by";

#ifdef PALOMEX_TEST_BUILD
// Only a test build may fetch from an origin that isn't https.
constexpr bool k_https_only = false;
#else
constexpr bool k_https_only = true;
#endif

util::Result<RemoteFile> read_file_entry(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "struct RemoteFile"));
    RemoteFile file;
    file.path = PALOMEX_TRY(util::get_string(value, "path"));
    file.content = PALOMEX_TRY(util::get_string(value, "content"));
    // The digest is just carried along here; check_bundle compares it with the content.
    file.sha256 = PALOMEX_TRY(util::get_string(value, "sha256"));
    return file;
}

util::Result<RemoteAsset> read_asset_entry(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "struct RemoteAsset"));
    RemoteAsset asset;
    asset.path = PALOMEX_TRY(util::get_string(value, "path"));
    asset.base64 = PALOMEX_TRY(util::get_string(value, "base64"));
    asset.sha256 = PALOMEX_TRY(util::get_string(value, "sha256"));
    return asset;
}

bool name_character(char c)
{
    // The ranges are spelled out so that the locale has no say. There is no slash among them, so a
    // name made of these characters can't reach into another folder.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool plain_name(std::string_view name)
{
    // An empty name passes too, so the callers test the length themselves.
    return std::all_of(name.begin(), name.end(), name_character);
}

// Whether the digest, in either letter case, is the lower-case hex digest of the bytes.
bool digest_matches(std::string_view bytes, std::string_view expected)
{
    std::string actual = updater::sha256_hex(bytes);
    // The sizes are compared first because std::equal reads as many characters of expected as
    // actual has.
    return actual.size() == expected.size() &&
           std::equal(actual.begin(), actual.end(), expected.begin(),
                      [](char a, char e) { return a == std::tolower(static_cast<unsigned char>(e)); });
}

// A version read for ordering: its numbers ("1.4.2", "v2", "2025-01-14"), and the tag of a
// release before them ("rc1" of "1.0-rc1": letters in lower case, then a number, 0 without).
struct VersionParts {
    // These views, and the number of the tag, point into the text given to version_parts, which
    // has to outlive them.
    std::vector<std::string_view> numbers;
    std::optional<std::pair<std::string, std::string_view>> pre_release;
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view without_leading_zeros(std::string_view number)
{
    // The last digit stays, so "000" becomes "0" and not an empty number; compare_numbers needs
    // this form.
    while (number.size() > 1 && number.front() == '0') {
        number.remove_prefix(1);
    }
    return number;
}

// None for a version that fits no such form (a word, a build suffix, two tags).
std::optional<VersionParts> version_parts(std::string_view text)
{
    // Reads numbers until a letter starts the tag. "v1.0-rc1" gives the numbers 1 and 0 and the
    // tag ("rc", "1"); "2025-01-14" gives 2025, 1 and 14 and no tag.
    if (text.starts_with('v') || text.starts_with('V')) {
        text.remove_prefix(1);
    }
    VersionParts parts;
    while (true) {
        std::size_t end = 0;
        while (end < text.size() && is_digit(text[end])) {
            ++end;
        }
        // Catches an empty text, a leading word such as "nightly", and a separator with nothing
        // after it, as in "1.2.".
        if (end == 0) {
            return std::nullopt;
        }
        parts.numbers.push_back(without_leading_zeros(text.substr(0, end)));
        text.remove_prefix(end);
        if (text.empty()) {
            return parts;
        }
        bool separator = text[0] == '.' || text[0] == '-' || text[0] == '_';
        std::string_view after = separator ? text.substr(1) : text;
        // The separator is still in text when the loop is left here, so it is taken off below.
        if (!after.empty() && is_letter(after[0])) {
            break;
        }
        // After a number only a separator or a letter may follow: "1.2+5" fits no form.
        if (!separator) {
            return std::nullopt;
        }
        text = after;
    }
    // The tag: "-rc1", ".beta2", "rc.1", "b3", "-alpha".
    if (text[0] == '.' || text[0] == '-' || text[0] == '_') {
        text.remove_prefix(1);
    }
    std::string word;
    while (!text.empty() && is_letter(text[0])) {
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[0]))));
        text.remove_prefix(1);
    }
    // One separator may stand between the word and its number, as in "rc.1", but "rc." without a
    // number is refused.
    if (!text.empty() && (text[0] == '.' || text[0] == '-' || text[0] == '_')) {
        text.remove_prefix(1);
        if (text.empty()) {
            return std::nullopt;
        }
    }
    std::size_t end = 0;
    while (end < text.size() && is_digit(text[end])) {
        ++end;
    }
    // Whatever is left after the tag's number, as in "rc1.2" or "rc1b", makes the version
    // unreadable.
    if (end != text.size()) {
        return std::nullopt;
    }
    // If no digit was found the text is empty here, so "1.0-alpha" gets the number 0 and equals
    // "1.0-alpha0".
    parts.pre_release.emplace(std::move(word),
                              end == 0 ? std::string_view("0") : without_leading_zeros(text));
    return parts;
}

// Numbers without leading zeros, compared by value.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b)
{
    // The longer number is the greater one, as neither has leading zeros: "9" comes before "10".
    // Numbers of the same length sort as text, so nothing is converted and no length can overflow.
    if (a.size() != b.size()) {
        return a.size() <=> b.size();
    }
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_versions(const VersionParts& a, const VersionParts& b)
{
    for (std::size_t i = 0; i < std::max(a.numbers.size(), b.numbers.size()); ++i) {
        // A missing number counts as 0, which makes "1.2" and "1.2.0" equal.
        std::string_view x = i < a.numbers.size() ? a.numbers[i] : std::string_view("0");
        std::string_view y = i < b.numbers.size() ? b.numbers[i] : std::string_view("0");
        if (auto order = compare_numbers(x, y); order != 0) {
            return order;
        }
    }
    // A release comes after every release before it of the same numbers.
    if (!a.pre_release || !b.pre_release) {
        // The operands are crossed on purpose: for "1.0-rc1" against "1.0" this compares false
        // with true and gives less. Two versions without a tag come out equal.
        return static_cast<bool>(b.pre_release) <=> static_cast<bool>(a.pre_release);
    }
    // Words go by the alphabet, so alpha comes before beta and beta before rc; within one word the
    // number decides, and rc2 comes before rc10.
    if (auto order = a.pre_release->first.compare(b.pre_release->first) <=> 0; order != 0) {
        return order;
    }
    return compare_numbers(a.pre_release->second, b.pre_release->second);
}

std::string system_error_text()
{
    // Reads errno, so it has to be called before any other system call can change it.
    return std::strerror(errno);
}

// Writes a new file of the staging folder; a link planted there is never followed.
util::Status write_new_file(const fs::path& path, std::string_view bytes)
{
    // O_EXCL makes the open fail on anything that already exists at the path. A bundle that names
    // one path twice therefore fails at the second write.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return util::fail(system_error_text());
    }
    bool written = util::write_all(fd, bytes);
    // The reason is kept now because close may overwrite errno.
    std::string error = written ? std::string() : system_error_text();
    // Some file systems report a failed write only on close, so a failure there counts, unless an
    // earlier one is already being reported.
    if (::close(fd) != 0 && written) {
        return util::fail(system_error_text());
    }
    if (!written) {
        return util::fail(error);
    }
    return {};
}

util::Status write_into(const fs::path& root, const std::string& relative, std::string_view bytes)
{
    fs::path path = root / relative;
    std::error_code ec;
    // Needed for paths such as "lrplugin/x.lua", whose folder doesn't exist yet in a fresh staging
    // folder.
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return util::fail(ec.message());
    }
    return write_new_file(path, bytes);
}

fs::path sibling(const fs::path& live, std::string_view extension)
{
    fs::path p = live;
    // The extension is appended, not replaced: "qc-scripts" gives "qc-scripts.incoming". The
    // result has the same parent as the live folder, so the swap renames within one folder.
    p += ".";
    p += std::string(extension);
    return p;
}

std::optional<std::string> read_trimmed(const fs::path& path)
{
    auto text = util::read_file(path);
    if (!text) {
        return std::nullopt;
    }
    return std::string(util::trim(*text));
}

void note_unsigned_once()
{
    static std::atomic<bool> noted{false};
    // exchange returns the former value, so just one caller logs even when several threads arrive
    // together.
    if (!noted.exchange(true)) {
        util::log("qc", "this build carries no key to check the QC scripts' signature: the downloaded "
                        "scripts are kept but never run, and the shipped ones are used");
    }
}

// The checked bundle, ready to be written: the scripts and the decoded assets.
struct CheckedBundle {
    // The contents are views into the manifest, which must outlive this bundle; the assets own
    // their bytes because they are decoded here.
    std::vector<std::pair<std::string, std::string_view>> scripts;
    std::vector<std::pair<std::string, std::string>> assets;
};

// Checks the whole bundle in memory and stops at the first fault, so that a bad entry is found
// before anything is written to disk.
util::Result<CheckedBundle> check_bundle(const Manifest& manifest)
{
    if (manifest.files.empty()) {
        return util::fail("server returned no scripts");
    }
    CheckedBundle bundle;
    std::vector<std::string> paths;
    for (const auto& file : manifest.files) {
        if (!script_path_allowed(file.path)) {
            // The path is quoted because it has just failed the character test and may hold
            // control characters; the later messages name paths that passed.
            return util::fail(fmt::format("refusing suspicious script path {}", quote_text(file.path)));
        }
        if (!digest_matches(file.content, file.sha256)) {
            return util::fail(fmt::format("{} failed its checksum", file.path));
        }
        bundle.scripts.emplace_back(file.path, file.content);
        paths.push_back(file.path);
    }
    for (const auto& asset : manifest.assets) {
        if (!asset_path_allowed(asset.path)) {
            return util::fail(fmt::format("refusing suspicious asset path {}", quote_text(asset.path)));
        }
        auto bytes = decode_base64(asset.base64);
        if (!bytes) {
            return util::fail(fmt::format("{} is not base64", asset.path));
        }
        // The digest is of the decoded bytes, not of the base64 text.
        if (!digest_matches(*bytes, asset.sha256)) {
            return util::fail(fmt::format("{} failed its checksum", asset.path));
        }
        bundle.assets.emplace_back(asset.path, std::move(*bytes));
    }
    if (!has_run_qc(paths)) {
        return util::fail("server's script set has no run-qc.py");
    }
    return bundle;
}

util::Status fill_staging(const fs::path& staging, const CheckedBundle& bundle, const Manifest& manifest,
                          const std::string& public_key)
{
    std::error_code ec;
    // Leftovers of an earlier attempt have to go first, since write_new_file refuses a path that
    // exists.
    fs::remove_all(staging, ec);
    PALOMEX_TRY_STATUS(util::make_private_folders(staging));
    for (const auto& [path, content] : bundle.scripts) {
        PALOMEX_TRY_STATUS(write_into(staging, path, content));
    }
    for (const auto& [path, bytes] : bundle.assets) {
        PALOMEX_TRY_STATUS(write_into(staging, path, bytes));
    }
    // Written after the scripts and assets, with the signature marker after it: put_back_live_set
    // takes these files as proof that the rest is there. Keep this order when adding files.
    PALOMEX_TRY_STATUS(write_new_file(staging / ".version", manifest.version));
    // Without a key nothing was checked, so no marker is written and bundle_verified answers false
    // for the set.
    if (!public_key.empty()) {
        PALOMEX_TRY_STATUS(write_new_file(staging / k_signed_by_file, public_key));
    }
    return {};
}

util::Status swap_in(const fs::path& live, const RenamePath& rename)
{
    fs::path staging = sibling(live, "incoming");
    fs::path previous = sibling(live, "previous");
    std::error_code ec;
    // A folder left over here would make the rename of the live set fail, as a folder can't be
    // renamed onto one that isn't empty.
    fs::remove_all(previous, ec);
    // symlink_status doesn't follow links, so even a dangling link at the live path is moved
    // aside.
    bool had_live = fs::exists(fs::symlink_status(live, ec));
    if (had_live) {
        if (auto moved = rename(live, previous)) {
            return util::fail(moved.message());
        }
    }
    // Between the two renames there is no live set. If the second fails the old set is moved back
    // at once; if the process ends in between, recover_interrupted_swap does it.
    if (auto placed = rename(staging, live)) {
        if (had_live) {
            (void)rename(previous, live);
        }
        return util::fail(placed.message());
    }
    // The new set is already live, so an error here isn't reported; the next swap clears the
    // folder again.
    fs::remove_all(previous, ec);
    return {};
}

} // namespace

util::Result<Manifest> parse_manifest(std::string_view body)
{
    util::Json json = PALOMEX_TRY(util::parse_json_strict(body));
    PALOMEX_TRY_STATUS(util::expect_object(json, "struct Manifest"));
    Manifest manifest;
    manifest.version = PALOMEX_TRY(util::get_string(json, "version"));
    manifest.files = PALOMEX_TRY(util::get_list(json, "files", read_file_entry));
    // A body without "assets" is accepted and leaves the list empty, while "version" and "files"
    // are required.
    if (util::find_member(json, "assets") != nullptr) {
        manifest.assets = PALOMEX_TRY(util::get_list(json, "assets", read_asset_entry));
    }
    return manifest;
}

std::string signed_statement(std::string_view body)
{
    // The signature covers this text and not the body itself. The digest is taken from the exact
    // bytes received, so a body that was parsed and written out again would no longer match.
    return "palomex-qc-scripts\n" + updater::sha256_hex(body);
}

FetchSettings fetch_settings(const App& app, std::string api_key)
{
    FetchSettings settings;
    settings.origin = app.service_origin();
    settings.api_key = std::move(api_key);
    settings.public_key = app.qc_scripts_public_key();
    settings.https_only = k_https_only;
    return settings;
}

util::Result<std::optional<Manifest>> fetch_manifest(const FetchSettings& settings)
{
    // Tested before the request is built, so that the API key isn't sent over a plain connection.
    // The comparison is case-sensitive.
    if (settings.https_only && !settings.origin.starts_with("https://")) {
        return util::fail(
            fmt::format("refusing to fetch the QC scripts from {}: it isn't https", settings.origin));
    }
    util::http::Request request;
    request.url = settings.origin + "/api/desktop/qc-scripts";
    request.headers = {{"x-api-key", settings.api_key}};
    request.timeout = settings.timeout;
    request.max_body_bytes = k_max_bundle_bytes;
    auto reply = util::http::send(request);
    if (!reply) {
        // A body over the limit arrives as a failed request with its size, and gets its own
        // message.
        if (reply.error().body_size > k_max_bundle_bytes) {
            return util::fail(
                fmt::format("script bundle is {}KB, refusing it", reply.error().body_size / 1024));
        }
        return util::fail(reply.error().message);
    }
    // A 404 means there is no bundle to take; it isn't a failure, and update_scripts leaves the
    // installed set alone.
    if (reply->status == 404) {
        return std::nullopt;
    }
    if (reply->status < 200 || reply->status > 299) {
        return util::fail(
            fmt::format("server said {} {}", reply->status, util::http::reason_phrase(reply->status)));
    }
    return PALOMEX_TRY(read_bundle(reply->body, reply->header(k_signature_header), settings.public_key));
}

util::Result<Manifest> read_bundle(std::string_view body, const std::optional<std::string>& signature,
                                   std::string_view public_key)
{
    // With a key, nothing is parsed until the signature has matched. Without one the bundle is
    // parsed unchecked, and the missing marker later keeps it from counting as verified.
    if (!public_key.empty()) {
        auto key = updater::read_public_key(public_key);
        if (!key) {
            return util::fail(
                "the QC scripts' signing key of this build is not Base64 of a 32-byte Ed25519 key");
        }
        if (!signature) {
            return util::fail("the script bundle isn't signed, refusing it");
        }
        auto bytes = util::from_base64(util::trim(*signature));
        // An Ed25519 signature is 64 bytes long; other lengths, and text that isn't base64, end as
        // a mismatch without calling signature_matches.
        bool matches = bytes && bytes->size() == 64 &&
                       PALOMEX_TRY(updater::signature_matches(*key, signed_statement(body), *bytes));
        if (!matches) {
            return util::fail("the script bundle's signature doesn't match it, refusing it");
        }
    }
    return parse_manifest(body);
}

util::Status check_manifest(const Manifest& manifest)
{
    PALOMEX_TRY_STATUS(check_bundle(manifest));
    return {};
}

util::Result<std::optional<std::string>> update_scripts(App& app, const RenamePath& rename)
{
    std::string api_key = config_store::api_key(app);
    // Without an API key there is nothing to ask the server with, so the update ends quietly with
    // none, as it does when the set is current.
    if (api_key.empty()) {
        return std::nullopt;
    }
    FetchSettings settings = fetch_settings(app, std::move(api_key));
    auto fetched = PALOMEX_TRY(fetch_manifest(settings));
    if (!fetched) {
        return std::nullopt;
    }
    const Manifest& manifest = *fetched;
    if (settings.public_key.empty()) {
        note_unsigned_once();
    }
    fs::path live = scripts_root(app);
    auto installed = read_trimmed(live / ".version");
    std::error_code ec;
    bool complete = fs::is_regular_file(live / "run-qc.py", ec);
    // A set installed unchecked (by a build without a key) is installed again, checked.
    bool trusted = settings.public_key.empty() || bundle_verified(app);
    // All four must hold to skip the install: the same version with run-qc.py gone, or without a
    // valid marker, is installed again.
    if (installed && *installed == manifest.version && complete && trusted) {
        return std::nullopt;
    }
    // A version that cannot be ordered could be an older one: it never replaces a set.
    if (installed && *installed != manifest.version && !version_readable(manifest.version)) {
        return util::fail(fmt::format("refusing QC scripts {}: their version can't be ordered against the "
                                      "installed {}",
                                      manifest.version, *installed));
    }
    // Refuses "1.4.1" or "1.4.2-rc1" over "1.4.2". If the installed version itself can't be
    // ordered, version_older answers false and the new set goes in.
    if (installed && version_older(manifest.version, *installed)) {
        return util::fail(fmt::format("refusing QC scripts {}: they are older than the installed {}",
                                      manifest.version, *installed));
    }
    // The bundle points into manifest, and so into fetched, which has to stay alive until the
    // staging folder is filled.
    CheckedBundle bundle = PALOMEX_TRY(check_bundle(manifest));
    PALOMEX_TRY_STATUS(fill_staging(sibling(live, "incoming"), bundle, manifest, settings.public_key));
    PALOMEX_TRY_STATUS(swap_in(live, rename));
    util::log_out("qc", "scripts updated to {} ({} files, {} assets)", manifest.version,
                  manifest.files.size(), manifest.assets.size());
    return manifest.version;
}

void script_update_thread(App& app)
{
    script_update_thread(app, [sleep = app_sleep(app)](std::chrono::seconds wait) { return sleep(wait); });
}

void script_update_thread(App& app, const std::function<bool(std::chrono::seconds)>& sleep)
{
    constexpr std::string_view failed = "script update failed, keeping the current set";
    run_worker({
        .area = "qc",
        .first_wait = std::nullopt,
        .pass =
            [&app, failed] {
                // A failed update is only logged: the pass still returns the normal interval, so
                // the next try comes a day later.
                if (auto updated = update_scripts(app); !updated) {
                    util::log("qc", "{}: {}", failed, updated.error());
                }
                return std::chrono::milliseconds(k_update_interval);
            },
        .failed = failed,
        .after_failure = k_update_interval,
        // The update's wait is whole seconds.
        .sleep =
            [&sleep](std::chrono::milliseconds wait) {
                // The cast would drop a fraction of a second, but the waits set here are whole:
                // 86,400,000 ms gives 86,400 s.
                return sleep(std::chrono::duration_cast<std::chrono::seconds>(wait));
            },
    });
}

namespace {

// Puts a live set back after a swap cut short, when there is none.
SwapRecovery put_back_live_set(const App& app, const RenamePath& rename)
{
    fs::path live = scripts_root(app);
    std::error_code ec;
    // Any entry at the live path, even a dangling link, means there is no gap to fill.
    if (fs::exists(fs::symlink_status(live, ec))) {
        return SwapRecovery::nothing;
    }
    fs::path previous = sibling(live, "previous");
    fs::path staging = sibling(live, "incoming");
    // The set that was live is whole; a staged one only once its last file is written.
    if (fs::is_directory(fs::symlink_status(previous, ec))) {
        if (auto moved = rename(previous, live)) {
            util::log("qc", "couldn't put back the QC scripts an update had moved aside: {}",
                      moved.message());
            // The staged set isn't tried in this case; both folders stay where they are for a
            // later attempt.
            return SwapRecovery::nothing;
        }
        util::log("qc", "an update of the QC scripts was cut short; the set it replaced is back in place");
        return SwapRecovery::previous;
    }
    auto regular = [&ec](const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path, ec)); };
    // The files are looked at without following links. With a key the marker is the last file
    // written, so it is required; without one ".version" is the last.
    bool staged_whole = fs::is_directory(fs::symlink_status(staging, ec)) && regular(staging / ".version") &&
                        regular(staging / "run-qc.py") &&
                        (app.qc_scripts_public_key().empty() || regular(staging / k_signed_by_file));
    if (!staged_whole) {
        return SwapRecovery::nothing;
    }
    if (auto moved = rename(staging, live)) {
        util::log("qc", "couldn't put the staged QC scripts in place: {}", moved.message());
        return SwapRecovery::nothing;
    }
    util::log("qc", "an update of the QC scripts was cut short; its checked set is now in place");
    return SwapRecovery::incoming;
}

} // namespace

SwapRecovery recover_interrupted_swap(const App& app, const RenamePath& rename)
{
    SwapRecovery recovered = put_back_live_set(app, rename);
    fs::path live = scripts_root(app);
    std::error_code ec;
    // Beside a live set, what an update cut short left (its staged set, the set it replaced) is
    // of no more use: the next update stages afresh.
    if (fs::exists(fs::symlink_status(live, ec))) {
        fs::remove_all(sibling(live, "incoming"), ec);
        fs::remove_all(sibling(live, "previous"), ec);
    }
    return recovered;
}

fs::path scripts_root(const App& app)
{
    const auto& data = app.paths().app_data;
    // Without a data folder the path is relative to the working folder.
    return data ? *data / "qc-scripts" : fs::path("qc-scripts");
}

bool has_run_qc(const std::vector<std::string>& paths)
{
    return std::any_of(paths.begin(), paths.end(), [](const std::string& path) {
        std::string_view p(path);
        auto slash = p.rfind('/');
        // Compares the whole last part of the path, so "old-run-qc.py" doesn't count.
        return (slash == std::string_view::npos ? p : p.substr(slash + 1)) == "run-qc.py";
    });
}

bool bundle_verified(const App& app)
{
    const std::string& key = app.qc_scripts_public_key();
    if (key.empty()) {
        return false;
    }
    auto signed_by = read_trimmed(scripts_root(app) / k_signed_by_file);
    // The marker must hold this build's key exactly. A set checked with another key counts as
    // unverified, and update_scripts then installs even the same version again.
    return signed_by && *signed_by == key;
}

bool script_path_allowed(std::string_view path)
{
    std::string_view name = path;
    if (auto slash = path.find('/'); slash != std::string_view::npos) {
        // The one folder allowed is "lrplugin". "../x.py" and "/x.py" fail here, and
        // "lrplugin/a/b.py" fails below because the rest still holds a slash.
        if (path.substr(0, slash) != "lrplugin") {
            return false;
        }
        name = path.substr(slash + 1);
    }
    // More than three characters, so that ".py" alone is not a name.
    if (name.size() <= 3 || !plain_name(name)) {
        return false;
    }
    std::string classifier_extension = fs::path(photo_qc::k_classifier_script).extension().string();
    return name.ends_with(".py") || name.ends_with(".lua") || name.ends_with(".jsx") ||
           name.ends_with(classifier_extension);
}

bool asset_path_allowed(std::string_view path)
{
    constexpr std::string_view prefix = "lrplugin/";
    if (!path.starts_with(prefix)) {
        return false;
    }
    std::string_view name = path.substr(prefix.size());
    // Five characters is one before ".png". A name that starts with a dot is refused, and so is a
    // second slash, by plain_name.
    return name.size() >= 5 && name.ends_with(".png") && plain_name(name) && !name.starts_with('.');
}

// Collects six bits a symbol and gives out a byte whenever eight are there. For "TWE=" the count
// goes 6, 12 (out "M", 4 left), 10 (out "a", 2 left), and "=" ends it; the leftover bits are
// dropped.
std::optional<std::string> decode_base64(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            continue;
        }
        if (c == '=') {
            break;
        }
        int value = util::base64_symbol_value(c);
        if (value < 0) {
            return std::nullopt;
        }
        // Fewer than eight bits are ever waiting before a symbol is added, so the 24 kept here are
        // more than enough.
        bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xFFFFFFu;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFFu));
        }
    }
    return out;
}

std::string quote_text(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", byte);
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

bool version_readable(std::string_view version)
{
    return version_parts(version).has_value();
}

bool version_older(std::string_view candidate, std::string_view installed)
{
    auto a = version_parts(candidate);
    auto b = version_parts(installed);
    // If either version can't be read the answer is false, which doesn't mean newer;
    // update_scripts therefore asks version_readable first.
    return a && b && compare_versions(*a, *b) < 0;
}

} // namespace services::qc_scripts
