/*
 * Finds attached iPhones, lists their videos and brings chosen files to this machine by running a
 * Python helper script, one process per request. Each request passes through run_helper, which
 * turns an unusable setup, a failed run and a non-zero exit alike into no reply; the JSON readers
 * then accept a reply whole or refuse it. Pulling checks the device id, the device path and the
 * destination before the helper is started. pull_file writes under a temporary name and renames at
 * the end, while pull_into lets the helper write the given file directly. Photos without device
 * details are copied by the file system instead. No state is kept between calls.
 */
#include "services/scan/iphone.hpp"

#include "services/app/app.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/own_temp.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/core.h>
#include <system_error>

namespace fs = std::filesystem;

namespace services::iphone {

namespace {

// Must stay relative: joining an absolute path with "/" would discard the resource folder put in
// front of it.
const fs::path k_helper = fs::path("resources") / "iphone-helper.py";

// The helper's reply to one command: standard output trimmed, when the run exited with 0.
std::optional<std::string> run_helper(const App& app, std::vector<std::string> words,
                                      std::chrono::milliseconds timeout)
{
    auto python = photo_qc::find_python(app);
    auto script = helper_script_path(app);
    if (!python || script.empty()) {
        return std::nullopt;
    }
    fs::path helper(script);
    // Checked on every run, before Python is given the script; a refusal looks to callers like a
    // helper that did not answer.
    if (!photo_qc::scripts_are_ours(helper.parent_path(), util::path_text(helper.filename()))) {
        return std::nullopt;
    }
    util::ProcessOptions run;
    run.program = *python;
    // The isolation drops PYTHONDONTWRITEBYTECODE, so the option says it too.
    std::vector<std::string> args = {"-B", script};
    // The words follow the script name, so Python hands them to the script rather than reading
    // them as its own options.
    args.insert(args.end(), words.begin(), words.end());
    run.args = photo_qc::isolated_python_args(std::move(args));
    run.env.emplace("PYTHONDONTWRITEBYTECODE", std::string("1"));
    run.timeout = timeout;
    auto result = util::run_process(run);
    if (!result || !result->success()) {
        return std::nullopt;
    }
    return std::string(util::trim(util::to_valid_utf8(result->out)));
}

// A reply that is one JSON array of objects and nothing else.
std::optional<util::Json> object_list(std::string_view reply)
{
    auto parsed = util::parse_json_strict(reply);
    // all_of holds for an empty array, so "[]" is a valid reply meaning nothing was found, which
    // differs from none.
    if (!parsed || !parsed->is_array() ||
        !std::all_of(parsed->begin(), parsed->end(), [](const util::Json& e) { return e.is_object(); })) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

// One element without a text "udid" or "name" refuses the whole reply, so a partial device list is
// never returned.
std::optional<std::vector<IPhoneDevice>> read_devices(std::string_view reply)
{
    auto list = object_list(reply);
    if (!list) {
        return std::nullopt;
    }
    std::vector<IPhoneDevice> devices;
    for (const auto& element : *list) {
        auto udid = util::get_string(element, "udid");
        auto name = util::get_string(element, "name");
        if (!udid || !name) {
            return std::nullopt;
        }
        devices.push_back({*udid, *name});
    }
    return devices;
}

// The ".." search covers the whole text, not components: "/DCIM/100APPLE/a..b.MOV" is refused as
// well as "/DCIM/../x".
bool device_path_ok(std::string_view path)
{
    return path.size() >= 6 && path.starts_with("/DCIM/") && path.find("..") == std::string_view::npos;
}

// The destination lies in the home folder, or below a mount root (a card or disk), compared
// by whole path components.
bool destination_allowed(const App& app, const std::string& destination)
{
    const auto& paths = app.paths();
    if (paths.home && util::is_under_root(destination, util::path_text(*paths.home))) {
        return true;
    }
    // The component count rules out the mount root itself: with root "/media", "/media/card" has
    // one component more and passes, while "/media" has equally many and does not.
    auto parts = util::path_components(destination);
    for (const auto& root : paths.mount_roots) {
        auto root_text = util::path_text(root);
        if (util::is_under_root(destination, root_text) &&
            parts.size() > util::path_components(root_text).size()) {
            return true;
        }
    }
    return false;
}

// Compares whole components, so a file named "a..b" is accepted. A path such as
// "/home/me/../other" begins with the components of "/home/me" yet leads out of it, which the
// comparison with the allowed roots cannot be relied on to show.
bool has_parent_component(const std::string& path)
{
    auto parts = util::path_components(path);
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// A hidden name beside the destination for the copy in progress. It names this machine and
// process, so that one left by a run that was killed is removed by a later import into the
// folder (util::remove_stale_own_temp_files) once its process is gone. The name can be
// guessed, so it is only ever created afresh, never opened as it is found.
fs::path partial_path(const fs::path& destination)
{
    // Staying in the destination's folder keeps the final rename within one directory, so it moves
    // the finished file without copying its data again.
    return util::own_part_file(destination.parent_path());
}

// For clean-up after a failure: the error is dropped and nothing is thrown for it, so the caller
// still reports what first went wrong.
void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

util::Status copy_card_file(const ScannedPhoto& photo, const fs::path& destination)
{
    auto partial = partial_path(destination);
    std::error_code ec;
    // Without overwriting, the copy creates the file exclusively: never through a planted link.
    fs::copy_file(photo.path, partial, ec);
    // The rename reuses ec, so the test below catches a failure of either step. Until the rename,
    // the destination name never shows a half-written file; a file already there is replaced.
    if (!ec) {
        fs::rename(partial, destination, ec);
    }
    if (ec) {
        remove_quietly(partial);
        return util::fail(fmt::format("Copy failed: {}", ec.message()));
    }
    return {};
}

// Answers the first reason to refuse the copy, or none. Both device fields must be set before the
// call, as they are read without a test.
std::optional<std::string> check_iphone_copy(const App& app, const ScannedPhoto& photo,
                                             const std::string& destination)
{
    if (!valid_udid(*photo.device_udid)) {
        return "Invalid iPhone UDID format";
    }
    if (!device_path_ok(*photo.device_path)) {
        return "Invalid iPhone file path";
    }
    if (!destination_allowed(app, destination)) {
        return "Destination path outside allowed directories";
    }
    if (has_parent_component(destination)) {
        return "Invalid destination path";
    }
    return std::nullopt;
}

// An exit status of 0 is not enough: the reply must be an object whose "success" is true. A
// missing or false value counts as failure.
bool pull_succeeded(const std::optional<std::string>& reply)
{
    if (!reply) {
        return false;
    }
    auto parsed = util::parse_json_strict(*reply);
    if (!parsed || !parsed->is_object()) {
        return false;
    }
    auto success = util::get_bool(*parsed, "success");
    return success && *success;
}

util::Status pull_by_helper(const App& app, const ScannedPhoto& photo, const fs::path& new_file)
{
    auto reply = run_helper(app, {"pull", *photo.device_udid, *photo.device_path, util::path_text(new_file)},
                            k_pull_timeout);
    if (!pull_succeeded(reply)) {
        return util::fail(fmt::format("Failed to pull {} from iPhone", photo.name));
    }
    return {};
}

util::Status pull_iphone_file(const App& app, const ScannedPhoto& photo, const fs::path& destination)
{
    auto partial = partial_path(destination);
    // The helper writes to the partial name, and whatever a failed or timed-out pull left there is
    // removed before the failure is passed on.
    if (auto pulled = pull_by_helper(app, photo, partial); !pulled) {
        remove_quietly(partial);
        return pulled;
    }
    std::error_code ec;
    fs::rename(partial, destination, ec);
    if (ec) {
        remove_quietly(partial);
        return util::fail(fmt::format("Failed to pull {} from iPhone", photo.name));
    }
    return {};
}

} // namespace

// An empty result means there is no usable script, and run_helper then starts nothing.
std::string helper_script_path(const App& app)
{
    // Never a script below the working folder: whoever chose that folder could have put one there.
    auto resources = app.shell().resource_dir();
    if (!resources.is_absolute()) {
        return {};
    }
    return util::path_text(resources / k_helper);
}

std::vector<IPhoneDevice> detect_iphones(const App& app)
{
    auto reply = run_helper(app, {"detect"}, k_detect_timeout);
    if (!reply) {
        return {};
    }
    // No reply, a malformed reply and an empty list all end as an empty result, so callers cannot
    // tell a failure from no phone.
    return read_devices(*reply).value_or(std::vector<IPhoneDevice>{});
}

// Accepts hexadecimal digits of either case and hyphens, at any length but zero: "00AF-12" passes,
// "00AG" fails at the "G".
bool valid_udid(std::string_view udid)
{
    return !udid.empty() && std::all_of(udid.begin(), udid.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Keeps the name a single visible path component: the leading dot rule also covers "." and "..",
// and a zero byte would end the name early where it is used as a C string.
bool safe_file_name(std::string_view name)
{
    return !name.empty() && !name.starts_with('.') && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::vector<ScannedPhoto>> read_video_list(std::string_view reply, const std::string& udid)
{
    auto list = object_list(reply);
    if (!list) {
        return std::nullopt;
    }
    std::vector<ScannedPhoto> videos;
    for (const auto& element : *list) {
        auto file_name = util::get_string(element, "fileName");
        auto remote_path = util::get_string(element, "remotePath");
        auto timestamp = util::get_string(element, "timestamp");
        auto size = util::get_unsigned(element, "size");
        // A missing or wrongly typed field means the reply is not in the expected form, so all of
        // it is refused. The size is only required to be present, not kept.
        if (!file_name || !remote_path || !timestamp || !size) {
            return std::nullopt;
        }
        // A well-formed entry with an unacceptable path or name is skipped alone, and the other
        // videos are still listed.
        if (!device_path_ok(*remote_path) || !safe_file_name(*file_name)) {
            continue;
        }
        ScannedPhoto video;
        video.path = *remote_path;
        video.name = *file_name;
        video.captured_ms = util::parse_datetime(*timestamp);
        video.is_video = true;
        video.device_path = *remote_path;
        video.device_udid = udid;
        videos.push_back(std::move(video));
    }
    return videos;
}

std::vector<ScannedPhoto> list_videos(const App& app, const std::string& udid)
{
    auto reply =
        run_helper(app, {"list-videos", udid, "--days", std::string(k_listing_days)}, k_listing_timeout);
    if (!reply) {
        return {};
    }
    return read_video_list(*reply, udid).value_or(std::vector<ScannedPhoto>{});
}

util::Status pull_file(const App& app, const ScannedPhoto& photo, const std::string& destination)
{
    // Both fields are needed for the iPhone route; with either missing, photo.path is read as a
    // local file. This test also makes the unchecked reads in check_iphone_copy valid.
    if (!photo.device_path || !photo.device_udid) {
        return copy_card_file(photo, destination);
    }
    if (auto refused = check_iphone_copy(app, photo, destination)) {
        return util::fail(fmt::format("iPhone error: {}", *refused));
    }
    return pull_iphone_file(app, photo, destination);
}

// The photo must carry both device fields, since there is no card route here. No partial name is
// used, so after a failure the caller has to deal with anything left at new_file.
util::Status pull_into(const App& app, const ScannedPhoto& photo, const fs::path& new_file)
{
    if (auto refused = check_iphone_copy(app, photo, util::path_text(new_file))) {
        return util::fail(fmt::format("iPhone error: {}", *refused));
    }
    return pull_by_helper(app, photo, new_file);
}

} // namespace services::iphone
