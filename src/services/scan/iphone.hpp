#pragma once

#include "services/scan/raw_scanner.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// Attached iPhones, reached only through the helper script shipped among the resources, run
// with the Python of photo_qc::find_python, one command word per run.
namespace services::iphone {

// One attached iPhone as the helper's "detect" reports it.
struct IPhoneDevice {
    std::string udid;
    std::string name;
    bool operator==(const IPhoneDevice&) const = default;
};

// A source identifier names an iPhone with this prefix and its UDID.
inline constexpr std::string_view k_source_prefix = "iphone:";
// The scan lists the videos of this many days, full scan or quick.
inline constexpr std::string_view k_listing_days = "14";

// How long each helper command may take before it is stopped (and counts as failed).
inline constexpr std::chrono::seconds k_detect_timeout{20};
inline constexpr std::chrono::seconds k_listing_timeout{120};
inline constexpr std::chrono::minutes k_pull_timeout{30};

// The helper script: "resources/iphone-helper.py" in the application's resource folder; empty
// when that folder is not known as an absolute path. Never a path below the working folder.
std::string helper_script_path(const App& app);

// The attached iPhones in the helper's order, repeats kept; empty on any failure (no Python,
// no helper, a failed run, a reply that is not a list of devices).
std::vector<IPhoneDevice> detect_iphones(const App& app);

// True for a UDID of ASCII hexadecimal digits and "-", at least one character long.
bool valid_udid(std::string_view udid);

// True for a name that can stand as one file name inside a folder: no path separator or NUL,
// not "..", and not hidden (no leading ".").
bool safe_file_name(std::string_view name);

// The iPhone's videos of the last 14 days as scan records (path and device path = the file's
// path on the phone, time from the helper's timestamp, 0 when unreadable). Videos outside
// "/DCIM/", with ".." in their path or with a name that is no safe file name are left out.
// Empty on any failure of the helper.
std::vector<ScannedPhoto> list_videos(const App& app, const std::string& udid);

// The same, from the text of a "list-videos" reply; none when it is not a list of videos.
std::optional<std::vector<ScannedPhoto>> read_video_list(std::string_view reply, const std::string& udid);

// Copies one scanned file to the destination: a card file with a file copy, an iPhone file
// (both device fields present) through the helper's "pull". Either is written beside the
// destination first, as a new file under a hidden name of this machine and process
// (util::own_part_file), and moved over it only once complete, so a failure never harms a file
// already there. Fails with one sentence for the user.
util::Status pull_file(const App& app, const ScannedPhoto& photo, const std::string& destination);

// Pulls an iPhone file (both device fields present) through the helper into `new_file`, a fresh
// name the caller chose and removes again (also when this fails), with pull_file's checks.
util::Status pull_into(const App& app, const ScannedPhoto& photo, const std::filesystem::path& new_file);

} // namespace services::iphone
