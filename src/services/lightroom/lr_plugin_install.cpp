/*
 * Keeps a copy of the plug-in in Lightroom's modules folder and adds develop presets that are
 * missing. install_plugin gathers sources, registered paths and whether Lightroom runs into a
 * request; Installation works from that request and the disk, and its outcome goes to the shared
 * status store and out as an event. A new copy is built beside the target and swapped in by
 * renames. A marker file inside the target tells a copy placed here from one put there by other
 * means, which is left alone. Whole runs are serialised, because they share the same staging
 * folders.
 */
#include "services/lightroom/lr_plugin_install.hpp"

#include "platform/preferences.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/installation/bundle_location.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/tools/photo_qc.hpp"
#include "services/tools/qc_scripts.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/owned_path.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>
#include <fstream>
#include <mutex>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::lr_plugin_install {

namespace {

// find_sources passes over a folder that lacks one of these.
constexpr std::array<std::string_view, 3> k_required_files = {"Info.lua", "Core.lua", "Init.lua"};
// Only the start of a preset file is searched for its name.
constexpr std::size_t k_preset_name_window = 8192;

bool regular_file(const fs::path& path)
{
    // The error-code form turns a path that cannot be looked at into "no file" instead of an
    // exception.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool entry_exists(const fs::path& path)
{
    // symlink_status does not follow a link, so a dangling link still counts as an entry and
    // nothing gets placed over it.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The whole file as text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path)
{
    auto bytes = util::read_file(path);
    // The conversion changes only text that is not valid UTF-8, so a difference means the file is
    // not text.
    if (!bytes || util::to_valid_utf8(*bytes) != *bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The text after the last "." of a name, where that "." is not the first character.
std::string_view extension_of(std::string_view name)
{
    auto dot = name.rfind('.');
    return (dot == std::string_view::npos || dot == 0) ? std::string_view() : name.substr(dot + 1);
}

// The counterpart of extension_of: "Warm.v2.xmp" gives "Warm.v2", and a name whose only dot comes
// first is returned whole.
std::string_view stem_of(std::string_view name)
{
    auto dot = name.rfind('.');
    return (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
}

std::string path_text(const fs::path& path)
{
    return util::path_text(path);
}

bool same_path(const fs::path& a, const fs::path& b)
{
    return util::path_components(a.string()) == util::path_components(b.string());
}

std::string error_text(const std::error_code& ec)
{
    return ec.message();
}

// Writes a small file in place; the failure's reason, or none.
std::optional<std::string> write_plain(const fs::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so the test after it also catches a write that fails
    // only then.
    out.close();
    if (!out) {
        // A stream can fail without setting errno; EIO then keeps the reason from reading as
        // success.
        return std::string(std::strerror(errno != 0 ? errno : EIO));
    }
    return std::nullopt;
}

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

// "{}" of a number after `key` in the VERSION table text: blanks, "=", blanks, digits.
std::optional<std::uint32_t> version_number(std::string_view table, std::string_view key)
{
    auto at = table.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = table.substr(at + key.size());
    auto skip_blanks = [&rest] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
            rest.remove_prefix(1);
        }
    };
    skip_blanks();
    if (rest.empty() || rest.front() != '=') {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    skip_blanks();
    std::uint32_t value = 0;
    // Parsing stops at the first character that is not a digit, so in "minor = 4, revision" the
    // comma ends the 4. A sign, a missing number or one too large for 32 bits gives none.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> version_text(const fs::path& folder)
{
    auto version = read_plugin_version(folder);
    return version ? std::optional<std::string>(version->text()) : std::nullopt;
}

// The preset name in the start of an ".xmp" file's text: the attribute form first, then the
// element form.
std::optional<std::string_view> preset_name_in(std::string_view text)
{
    constexpr std::string_view attribute = "crs:PresetName=\"";
    if (auto at = text.find(attribute); at != std::string_view::npos) {
        auto start = at + attribute.size();
        if (auto end = text.find('"', start); end != std::string_view::npos) {
            return text.substr(start, end - start);
        }
    }
    // Each step hands npos on, so whichever piece is missing, the one test at the end catches it.
    // For example, <crs:PresetName><rdf:Alt><rdf:li xml:lang="x-default">Warm</rdf:li> gives
    // "Warm".
    auto element = text.find("<crs:PresetName>");
    auto li = element == std::string_view::npos ? element : text.find("<rdf:li", element);
    auto open = li == std::string_view::npos ? li : text.find('>', li);
    auto close = open == std::string_view::npos ? open : text.find('<', open + 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(open + 1, close - open - 1);
}

void note_preset_entry(const fs::path& entry, std::set<std::string, std::less<>>& names)
{
    const std::string name = entry.filename().string();
    const auto extension = extension_of(name);
    if (extension == "xmp") {
        if (auto text = read_text(entry)) {
            if (auto found = preset_name_in(util::first_characters(*text, k_preset_name_window))) {
                names.emplace(std::string(util::trim(*found)));
            }
        }
        // Noted as well as the name inside the file, since the two may differ and either one
        // should keep a preset of that name from being added again.
        names.emplace(std::string(util::trim(stem_of(name))));
    } else if (extension == "lrtemplate") {
        names.emplace(std::string(util::trim(stem_of(name))));
    }
}

// Every entry below the folder, at any depth; links to folders are not followed.
void walk_presets(const fs::path& root, std::set<std::string, std::less<>>& names)
{
    std::vector<fs::path> folders = {root};
    while (!folders.empty()) {
        fs::path folder = std::move(folders.back());
        folders.pop_back();
        // A fresh error code for each folder: one that cannot be listed is passed over, and the
        // walk goes on with the rest.
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            // is_directory follows links, hence the second test; without it a link to a parent
            // folder would send the walk round in circles.
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
                folders.push_back(it->path());
            }
            note_preset_entry(it->path(), names);
        }
    }
}

// `kind` views a string literal, so it stays valid after the search returns. It reaches the status
// only when the other copy is older than ours.
struct OtherCopy {
    fs::path path;
    std::string_view kind;
};

std::optional<OtherCopy> find_other_copy(const PluginInstallRequest& request, const fs::path& target)
{
    // Registered paths come first, so a copy that is both registered and in the modules folder is
    // reported as "registered". The target itself is passed over in both searches.
    for (const auto& registered : request.registered_paths) {
        fs::path path(registered);
        if (!same_path(path, target) && is_levelora_copy(path)) {
            return OtherCopy{path, "registered"};
        }
    }
    std::error_code ec;
    for (fs::directory_iterator it(request.adobe.modules, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (extension_of(path.filename().string()) == "lrplugin" && !same_path(path, target) &&
            is_levelora_copy(path)) {
            return OtherCopy{path, "folder"};
        }
    }
    return std::nullopt;
}

// The files to install: the source's, then what only the shipped copy has, by name.
std::vector<PluginFile> install_list(const PluginInstallRequest& request)
{
    std::vector<PluginFile> files;
    std::set<std::string, std::less<>> names;
    for (auto& name : plugin_files(*request.source)) {
        names.insert(name);
        files.push_back({name, *request.source / name});
    }
    if (request.shipped && !same_path(*request.shipped, *request.source)) {
        for (auto& name : plugin_files(*request.shipped)) {
            // insert answers false for a name the source already gave, so the source's version
            // wins. With A.lua and B.lua in the source and B.lua and C.png in the shipped copy,
            // only C.png comes from the shipped one.
            if (names.insert(name).second) {
                files.push_back({name, *request.shipped / name});
            }
        }
    }
    // same_plugin_files compares this list index by index with a sorted folder listing, so the
    // order matters.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

// One run over one request. The request is held by reference and must outlive the object, and
// run() moves the outcome out, so an object serves for a single run.
class Installation {
  public:
    // The staging folders lie beside the target, which keeps the swap to plain renames within one
    // folder. Their names do not end in ".lrplugin", so find_other_copy does not take a leftover
    // for another copy.
    explicit Installation(const PluginInstallRequest& request)
        : m_request(request), m_target(request.adobe.modules / k_target_name),
          m_incoming(request.adobe.modules / ".Levelora.incoming"),
          m_previous(request.adobe.modules / ".Levelora.previous")
    {
        m_outcome.status.disabled = request.disabled_text.find(k_plugin_id) != std::string::npos;
    }

    PluginInstallOutcome run()
    {
        // Another copy rules out placing ours, as Lightroom would then have two of the same
        // plug-in. Presets do not depend on which copy is used and are still added.
        if (auto other = find_other_copy(m_request, m_target)) {
            report_other_copy(*other);
        } else if (!place_copy()) {
            return std::move(m_outcome);
        }
        // Also reached after a failed copy; only a first install that is not allowed ends the run
        // before this.
        add_presets();
        return std::move(m_outcome);
    }

  private:
    LrPluginStatus& status() { return m_outcome.status; }

    void report_other_copy(const OtherCopy& other)
    {
        // Our copy gives way to the other one, but only if the marker shows it was placed here and
        // Lightroom does not have it open.
        if (holds_marker() && !m_request.lightroom_running) {
            std::error_code ec;
            fs::remove_all(m_target, ec);
            if (!ec) {
                m_outcome.changed = true;
            }
        }
        auto theirs = read_plugin_version(other.path);
        auto ours = m_request.source ? read_plugin_version(*m_request.source) : std::nullopt;
        // Both versions must be readable to call it a conflict: theirs at 1.2.0 against ours at
        // 1.3.0 is one, while an equal, newer or unreadable version is just "elsewhere".
        bool older = theirs && ours && *theirs < *ours;
        status().state = older ? "conflict" : "elsewhere";
        if (older) {
            status().conflict_kind = std::string(other.kind);
        }
        status().path = path_text(other.path);
        status().version = theirs ? std::optional<std::string>(theirs->text()) : std::nullopt;
    }

    // Brings the target up to date where it may; false when the run ends without presets.
    bool place_copy()
    {
        // Info.lua stands for an installed plug-in here; a target folder without it is handled
        // like a first install.
        const bool has_info = regular_file(m_target / "Info.lua");
        if (!m_request.source) {
            if (has_info) {
                installed();
            } else {
                status().state = "failed";
                status().error = "this copy of the app has no Lightroom tools to add";
            }
            return true;
        }
        // A copy without the marker was put there by other means, so it is reported as it is and
        // not updated.
        if (has_info && !holds_marker()) {
            installed();
            return true;
        }
        if (!has_info && !m_request.fresh_install_allowed) {
            status().state = "missing";
            return false;
        }
        auto files = install_list(m_request);
        // Compared before asking whether Lightroom runs, so an up-to-date copy does not show an
        // update as pending.
        if (has_info && same_plugin_files(files, m_target)) {
            installed();
        } else if (has_info && m_request.lightroom_running) {
            // Lightroom keeps the loaded copy open; replacing it under a running Lightroom would
            // mix two versions until its next start.
            installed();
            // installed() has read the version from the target, so the status gives the version
            // still in place with this flag beside it.
            status().update_pending = true;
        } else if (auto failure = copy(files, has_info)) {
            status().state = "failed";
            status().error = std::move(*failure);
        }
        return true;
    }

    // The staged copy: everything goes into the incoming folder, then two renames swap it in.
    // Answers the failure text, or none once the new copy is in place.
    std::optional<std::string> copy(const std::vector<PluginFile>& files, bool has_info)
    {
        // place_copy has already returned when there is no source, which is why the marker text
        // below may dereference it.
        const std::string version = m_request.source ? version_text(*m_request.source).value_or("") : "";
        // Looks at the target again just before writing. place_copy lets a target without Info.lua
        // through to here, and one that lacks the marker must not be replaced.
        if (entry_exists(m_target) && (!holds_marker() || same_plugin_files(files, m_target))) {
            installed();
            return std::nullopt;
        }
        std::error_code ec;
        fs::create_directories(m_request.adobe.modules, ec);
        if (ec) {
            return fmt::format("can't create {}: {}", path_text(m_request.adobe.modules), error_text(ec));
        }
        // Files left by a run that was cut short would otherwise end up in the new copy.
        remove_quietly(m_incoming);
        fs::create_directories(m_incoming, ec);
        if (ec) {
            return error_text(ec);
        }
        // The target is untouched until the first rename, so a file that cannot be copied leaves
        // the installed version as it was.
        for (const auto& file : files) {
            fs::copy_file(file.source, m_incoming / file.name, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                return fmt::format("{}: {}", file.name, error_text(ec));
            }
        }
        // Written into the staged folder so that the copy arrives with its marker. Without it,
        // later runs would take the copy for someone else's and stop updating it.
        std::string marker = fmt::format("{}\nfrom {}\n", version, path_text(*m_request.source));
        if (auto failure = write_plain(m_incoming / k_marker_name, marker)) {
            return failure;
        }
        // A folder cannot be renamed onto one that is not empty, so the old backup has to go
        // first. The target is moved aside below for the same reason.
        remove_quietly(m_previous);
        const bool had_target = entry_exists(m_target);
        if (had_target) {
            rename(m_target, m_previous, ec);
            if (ec) {
                return error_text(ec);
            }
        }
        rename(m_incoming, m_target, ec);
        if (ec) {
            // Putting the old copy back uses an error code of its own, so the text returned still
            // tells why the swap failed.
            std::error_code back;
            if (had_target) {
                rename(m_previous, m_target, back);
            }
            return error_text(ec);
        }
        // The backup goes only now that the new copy is in place; until then it is what a failed
        // swap falls back on.
        remove_quietly(m_previous);
        util::log(k_area, "installed {} into {}", version, path_text(m_target));
        installed();
        m_outcome.changed = true;
        // Sets an update apart from a first install; install_plugin stamps the update time only
        // for the former.
        m_outcome.updated = has_info;
        return std::nullopt;
    }

    void rename(const fs::path& from, const fs::path& to, std::error_code& ec) const
    {
        // A rename function supplied by the request might set the code only on failure, so an
        // older error must not be left in it.
        ec.clear();
        if (m_request.rename) {
            m_request.rename(from, to, ec);
        } else {
            fs::rename(from, to, ec);
        }
    }

    // Reads the version from the target on disk, so after a copy it must be called once the swap
    // is done.
    void installed()
    {
        status().state = "installed";
        status().path = path_text(m_target);
        status().version = version_text(m_target);
    }

    bool holds_marker() const { return regular_file(m_target / k_marker_name); }

    void add_presets()
    {
        auto known = known_preset_names(m_request.adobe);
        const fs::path& settings = m_request.adobe.camera_raw_settings;
        // A preset whose name is already known anywhere in the two preset folders is neither added
        // nor listed as missing.
        for (auto name : k_develop_preset_names) {
            if (std::find(known.begin(), known.end(), name) != known.end()) {
                continue;
            }
            const std::string file = fmt::format("{}.xmp", name);
            // The order of the tests matters: settings_folder_ready may create the folder, so it
            // is asked only once there is a shipped file to place and its file name is free.
            if (m_request.presets && regular_file(*m_request.presets / file) &&
                !entry_exists(settings / file) && settings_folder_ready(settings) &&
                add_preset(*m_request.presets / file, settings / file)) {
                util::log(k_area, "added preset {}", name);
                m_outcome.changed = true;
                continue;
            }
            // Covers each way of not adding it: no shipped file, a file name already taken, an
            // unusable folder or a failed write.
            status().presets_missing.emplace_back(name);
        }
    }

    // The presets folder, made when missing, leads inside Adobe's folder: a link put there
    // could lead the copies anywhere. Looked at once a run, before it is made and after.
    bool settings_folder_ready(const fs::path& settings)
    {
        if (!m_settings_ready) {
            fs::path adobe = settings.parent_path().parent_path();
            std::error_code ec;
            // Checked before creating, so that no folder is made through a link that leads
            // elsewhere, and again afterwards on the path that then exists.
            bool inside = util::folder_leads_inside(settings, adobe);
            if (inside) {
                fs::create_directories(settings, ec);
                inside = !ec && util::folder_leads_inside(settings, adobe);
            }
            // A failed creation also leaves `inside` false, but it is not a folder leading
            // outside, so it gets no such message.
            if (!inside && !ec) {
                util::log(k_area, "{} leads outside {}; no preset is added there", path_text(settings),
                          path_text(adobe));
            }
            m_settings_ready = inside;
        }
        return *m_settings_ready;
    }

    // Copies a preset under a name nothing holds yet, never through a link: written whole to a
    // temporary file of ours beside it, then given its name unless something took it.
    static bool add_preset(const fs::path& source, const fs::path& target)
    {
        auto text = util::read_file(source);
        // A failed read is carried on as a failed temporary file, so one test covers both.
        auto temp = text ? util::create_temp_beside(target, util::RecordAccess::as_umask_allows)
                         : util::Result<util::TempFile>(util::fail(text.error()));
        if (!temp) {
            return false;
        }
        // Synced before the file gets its final name, so that name does not appear on contents the
        // disk has not yet taken.
        bool written = util::write_all(temp->fd.get(), *text) && ::fsync(temp->fd.get()) == 0;
        // close comes first in the expression so that it runs even after a failed write; release()
        // gives up the descriptor so it is not closed twice.
        written = ::close(temp->fd.release()) == 0 && written;
        // Publishing also fails when something took the name since add_presets looked; the
        // temporary file is then removed and the other file stays.
        if (!written || util::publish_without_replacing(temp->path, target) != 0) {
            ::unlink(temp->path.c_str());
            return false;
        }
        return true;
    }

    const PluginInstallRequest& m_request;
    // None until the first preset needs the folder, then that answer for the rest of the run.
    std::optional<bool> m_settings_ready;
    fs::path m_target;
    fs::path m_incoming;
    fs::path m_previous;
    PluginInstallOutcome m_outcome;
};

// Serialises whole installation runs; taken before the status lock, never after it.
struct InstallLock {
    std::mutex mutex;
};

// Compares names only. A missing .lua rules the download out because install_list would fill the
// gap from the shipped copy and mix code of two versions; a missing .png may be filled in that
// way.
bool downloaded_copy_holds_every_lua(const fs::path& shipped, const fs::path& downloaded)
{
    std::error_code ec;
    for (fs::directory_iterator it(shipped, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const std::string name = it->path().filename().string();
        if (name.ends_with(".lua") && it->is_regular_file(type_ec) && !regular_file(downloaded / name)) {
            return false;
        }
    }
    // A shipped folder that cannot be listed in full proves nothing, so the answer is no and the
    // shipped copy is used.
    return !ec;
}

} // namespace

std::string PluginVersion::text() const
{
    return fmt::format("{}.{}.{}", major, minor, revision);
}

std::optional<PluginVersion> read_plugin_version(const fs::path& folder)
{
    auto text = read_text(folder / "Info.lua");
    if (!text) {
        return std::nullopt;
    }
    // Takes the text from the first "VERSION" to the next "}". VERSION = { major = 1, minor = 4,
    // revision = 2 } gives 1.4.2; if one of the three numbers is missing there is no version at
    // all.
    auto at = text->find("VERSION");
    auto close = at == std::string::npos ? at : text->find('}', at);
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::string_view table = std::string_view(*text).substr(at, close - at);
    auto major = version_number(table, "major");
    auto minor = version_number(table, "minor");
    auto revision = version_number(table, "revision");
    if (!major || !minor || !revision) {
        return std::nullopt;
    }
    return PluginVersion{*major, *minor, *revision};
}

bool is_levelora_copy(const fs::path& folder)
{
    // The folder's name settles it without reading anything; a copy under another name is known by
    // the plug-in id in its Info.lua.
    if (folder.filename() == k_target_name) {
        return true;
    }
    auto info = read_text(folder / "Info.lua");
    return info && info->find(k_plugin_id) != std::string::npos;
}

bool has_required_files(const fs::path& folder)
{
    return std::all_of(k_required_files.begin(), k_required_files.end(),
                       [&folder](std::string_view name) { return regular_file(folder / name); });
}

std::vector<std::string> plugin_files(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code type_ec;
        if ((name.ends_with(".lua") || name.ends_with(".png")) && it->is_regular_file(type_ec)) {
            names.push_back(std::move(name));
        }
    }
    // A listing that broke off is dropped whole, as a partial one would look like a plug-in with
    // fewer files.
    if (ec) {
        return {};
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `files` must be sorted by name, as install_list leaves it, because the folder's listing is
// sorted too. An extra .lua or .png in the folder counts as a difference, and so does a file that
// cannot be read.
bool same_plugin_files(const std::vector<PluginFile>& files, const fs::path& folder)
{
    auto present = plugin_files(folder);
    if (present.size() != files.size()) {
        return false;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (present[i] != files[i].name) {
            return false;
        }
        auto ours = util::read_file(files[i].source);
        auto theirs = util::read_file(folder / files[i].name);
        if (!ours || !theirs || *ours != *theirs) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> registered_plugin_paths(std::string_view preference_text)
{
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= preference_text.size()) {
        auto end = preference_text.find('\n', start);
        std::string_view line =
            preference_text.substr(start, end == std::string_view::npos ? end : end - start);
        // One past the end after the last line is what stops the loop, whose condition still
        // admits a start equal to the size.
        start = end == std::string_view::npos ? preference_text.size() + 1 : end + 1;
        line = util::trim(line);
        // A line such as ["/Users/me/Tools.lrplugin"] = true yields the path between the quotes;
        // lines of another shape are skipped.
        if (!line.starts_with("[\"")) {
            continue;
        }
        line.remove_prefix(2);
        auto close = line.find("\"]");
        if (close == std::string_view::npos) {
            continue;
        }
        std::string path;
        std::string_view raw = line.substr(0, close);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Drops only the backslash; the quote after it is added on the next step, so a\"b
            // becomes a"b. Other backslashes stay.
            if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '"') {
                continue;
            }
            path += raw[i];
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

PluginInstallOutcome install_plugin_files(const PluginInstallRequest& request)
{
    return Installation(request).run();
}

std::optional<fs::path> choose_source(const PluginSources& sources)
{
    if (sources.shipped && sources.downloaded) {
        auto downloaded = read_plugin_version(*sources.downloaded);
        auto shipped = read_plugin_version(*sources.shipped);
        // The download must be strictly newer: at 1.4.0 on both sides the shipped copy is used. A
        // download without a readable version loses to the shipped one, and a shipped copy without
        // one loses to a download that has it.
        bool newer = downloaded && (!shipped || *shipped < *downloaded);
        if (newer && downloaded_copy_holds_every_lua(*sources.shipped, *sources.downloaded)) {
            return sources.downloaded;
        }
        return sources.shipped;
    }
    return sources.shipped ? sources.shipped : sources.downloaded;
}

std::vector<fs::path> shipped_candidates(const App& app)
{
    std::vector<fs::path> candidates;
    if (const auto& resources = app.paths().resource_dir; !resources.empty()) {
        // Comes first because find_sources and presets_folder both take the first candidate that
        // fits.
        candidates.push_back(resources / "_up_" / "_up_" / "scripts" / "photo-qc");
    }
    // A test build started from a checkout takes them from there, where nobody else could have
    // put them.
    if (auto working = photo_qc::development_working_dir()) {
        for (auto& candidate : photo_qc::development_layout(*working)) {
            std::error_code ec;
            bool ours = util::others_cannot_change(candidate);
            for (const char* part : {"lrplugin", "presets"}) {
                // A part that does not exist passes; one that does must, like the folder itself,
                // be closed to changes by others.
                ours = ours &&
                       (!fs::exists(candidate / part, ec) || util::others_cannot_change(candidate / part));
            }
            if (ours) {
                candidates.push_back(std::move(candidate));
            }
        }
    }
    return candidates;
}

PluginSources find_sources(App& app)
{
    PluginSources sources;
    for (const auto& candidate : shipped_candidates(app)) {
        if (has_required_files(candidate / "lrplugin")) {
            sources.shipped = candidate / "lrplugin";
            break;
        }
    }
    fs::path downloaded = qc_scripts::scripts_root(app) / "lrplugin";
    // A downloaded copy counts only when the bundle has been verified as well as complete;
    // otherwise the shipped one stands alone.
    if (qc_scripts::bundle_verified(app) && has_required_files(downloaded)) {
        sources.downloaded = downloaded;
    }
    return sources;
}

std::optional<fs::path> presets_folder(const std::vector<fs::path>& candidates)
{
    for (const auto& candidate : candidates) {
        // Import.xmp stands for the whole folder here; add_presets still checks each preset's own
        // file.
        if (regular_file(candidate / "presets" / "Import.xmp")) {
            return candidate / "presets";
        }
    }
    return std::nullopt;
}

std::vector<std::string> known_preset_names(const AdobeFolders& adobe)
{
    // The set drops a name found in both folders and returns the names sorted.
    std::set<std::string, std::less<>> names;
    walk_presets(adobe.camera_raw_settings, names);
    walk_presets(adobe.develop_presets, names);
    return {names.begin(), names.end()};
}

std::string lightroom_prefs_value(const App& app, std::string_view key)
{
    auto home = bundle_location::lightroom_home(app);
    if (!home) {
        return {};
    }
    return platform::read_preference_text(jobs::lightroom_paths(*home).preferences, key);
}

LrPluginStatus install_plugin(App& app, bool force)
{
    // Held to the end of the function, so two callers cannot work in the same staging folders at
    // once.
    std::lock_guard install(app.state<InstallLock>().mutex);
    auto home = bundle_location::lightroom_home(app);
    if (!home) {
        // Without a Lightroom home the caller gets a blank status; the store is left as it was and
        // no event goes out.
        return {};
    }
    PluginInstallRequest request;
    request.adobe = adobe_support_dirs(*home);
    auto sources = find_sources(app);
    request.shipped = sources.shipped;
    // Asked once, so the file work and the bookkeeping below go by the same answer even if
    // Lightroom starts or quits meanwhile.
    request.lightroom_running = process_elapsed(app).has_value();
    request.source = choose_source(sources);
    request.presets = presets_folder(shipped_candidates(app));
    request.registered_paths =
        registered_plugin_paths(lightroom_prefs_value(app, "AgSdkPluginLoader_installedPluginPaths"));
    request.disabled_text = lightroom_prefs_value(app, "AgSdkPluginLoader_disabledPluginIDs");
    // `force` permits a first install while QC is off; it does not override the marker or replace
    // a copy under a running Lightroom.
    request.fresh_install_allowed = force || config_store::qc_enabled(app);

    auto outcome = install_plugin_files(request);
    if (outcome.status.error) {
        util::log(k_area, "{}", *outcome.status.error);
    }
    outcome.status.lightroom_installed =
        app.state<jobs::DesktopTools>().launcher->installed(jobs::k_lightroom_bundle_id);
    {
        // The block ends the store's lock before the status is read back and the event sent, so
        // neither runs while this function holds it.
        auto store = status_store(app).lock();
        // With Lightroom running, such a change can be a first install or an added preset; updates
        // to an installed copy wait until it is closed.
        if (outcome.changed && request.lightroom_running) {
            store->installed_at_ms = app.clock().now_ms();
        }
        if (outcome.updated) {
            store->updated_at = util::format_rfc3339_local(
                std::chrono::system_clock::time_point(std::chrono::milliseconds(app.clock().now_ms())));
        }
        store->record = std::move(outcome.status);
    }
    auto status = plugin_status(app);
    emit_status_event(app, status);
    return status;
}

} // namespace services::lr_plugin_install
