/*
 * Finds camera cards by reading the mount roots, tells the page as cards and iPhones come and go,
 * and ejects a card. Watching works by comparison: each pass lists everything again and sends
 * events for what differs from the state the watcher holds. Ejecting checks the given path against
 * the mount roots, looks up its device in the mount table, then has udisksctl unmount it and power
 * off the disk behind it. The watcher's start has to run before its first pass, or the cards
 * already mounted are announced as new.
 */
#include "services/scan/volumes.hpp"

#include "services/app/app.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <dirent.h>
#include <exception>
#include <fmt/core.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace services::volumes {

namespace {

// Said in two cases: the path is no direct child of a mount root, or no device under /dev is
// mounted there.
constexpr std::string_view k_not_a_card = "That isn't a card this app can eject";
// An eject that takes longer than this is given up (udisksctl is stopped).
constexpr auto k_eject_timeout = std::chrono::seconds(60);

// Names of macOS system volumes; never cards wherever they are mounted.
constexpr std::array<std::string_view, 6> k_system_volumes = {
    "VM", "Update", "Preboot", "Recovery", "Macintosh HD", "Macintosh HD - Data"};

// Lets a unique_ptr close the directory on every way out. It is not called for a null pointer, so
// a failed opendir needs no care.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// lstat looks at the entry itself, so even a link that points nowhere counts as existing.
bool exists_no_follow(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_card(const std::string& root, std::string_view name)
{
    // The dot test drops hidden entries and also "." and "..", which readdir returns as well.
    // Names are compared exactly, case included.
    if (name.starts_with('.') ||
        std::find(k_system_volumes.begin(), k_system_volumes.end(), name) != k_system_volumes.end()) {
        return false;
    }
    std::string path = root + "/" + std::string(name);
    struct stat st {};
    // A link counts by what it points to; "DCIM" may be any kind of entry.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && exists_no_follow(path + "/DCIM");
}

void add_cards(const fs::path& root, std::vector<std::string>& out)
{
    std::string root_text = root.string();
    // Cuts "/media/" to "/media", so that joined paths hold one separator. The size test keeps a
    // root of "/" from becoming empty.
    while (root_text.size() > 1 && root_text.back() == '/') {
        root_text.pop_back();
    }
    std::unique_ptr<DIR, DirCloser> dir(::opendir(root_text.c_str()));
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (is_card(root_text, entry->d_name)) {
            // The test above uses the name's raw bytes, by which the system knows the entry; only
            // the listed text is made valid UTF-8, as JSON needs.
            out.push_back(util::to_valid_utf8(root_text + "/" + entry->d_name));
        }
    }
}

// "/media/EOS" gives "EOS"; a text without a slash is returned whole.
std::string last_component(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void emit_removed(const App& app, const std::string& name)
{
    util::Json payload = util::Json::object();
    payload["name"] = name;
    app.emit("volume:removed", std::move(payload));
}

// ---- eject -------------------------------------------------------------------------------

// The card's mount path when the text names a direct child of a mount root: by components,
// with "." and repeated or trailing separators not counting, and ".." never a card.
std::optional<std::string> card_mount_path(const App& app, const std::string& path)
{
    auto parts = util::path_components(path);
    std::erase(parts, ".");
    if (parts.empty() || parts.back() == "..") {
        return std::nullopt;
    }
    for (const auto& root : app.paths().mount_roots) {
        auto root_parts = util::path_components(root.string());
        std::erase(root_parts, ".");
        // The sizes are compared first because std::equal reads as many parts as the root has.
        // With the root "/run/media", "/run/media/EOS" passes, while the root itself and
        // "/run/media/EOS/DCIM" do not.
        if (parts.size() == root_parts.size() + 1 &&
            std::equal(root_parts.begin(), root_parts.end(), parts.begin()) &&
            std::find(parts.begin(), parts.end(), "..") == parts.end()) {
            std::string mount = "/";
            // Part 0 is skipped because the text already begins with "/". The path is rebuilt from
            // its parts so that it can equal the mount table's spelling.
            for (std::size_t i = 1; i < parts.size(); ++i) {
                mount += (i > 1 ? "/" : "") + parts[i];
            }
            return mount;
        }
    }
    return std::nullopt;
}

// Mount tables write a space, tab, newline and backslash as three octal digits.
std::string unescape_mount_field(std::string_view field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // "\040" becomes 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits
        // after it is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            // Skips the three digits; the loop's own step passes the backslash.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The block device mounted at the path, from a mountinfo table; the last mount wins, as it is
// the one visible there.
std::optional<std::string> mounted_device(const fs::path& table, const std::string& mount)
{
    auto text = util::read_file(table);
    if (!text) {
        return std::nullopt;
    }
    std::optional<std::string> device;
    std::size_t pos = 0;
    while (pos < text->size()) {
        auto end = std::min(text->find('\n', pos), text->size());
        auto fields = util::split_runs(std::string_view(*text).substr(pos, end - pos), ' ');
        // Moved on before the checks below, so that a skipped line cannot be read again forever.
        pos = end + 1;
        // The number of optional fields before the "-" varies, so the device is counted from the
        // dash. In "36 35 8:17 / /media/EOS rw shared:1 - vfat /dev/sdb1 rw", field 4 is the mount
        // point and the second after the dash is the device.
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) {
            continue;
        }
        if (unescape_mount_field(fields[4]) == mount) {
            device = unescape_mount_field(*(dash + 2));
        }
    }
    // Tested after the loop, not per line: when something without a device is mounted over a card,
    // the answer is none and not the hidden card's device.
    if (device && !device->starts_with("/dev/")) {
        return std::nullopt;
    }
    return device;
}

// The whole disk of a partition ("/dev/sdb1" → "/dev/sdb"), else the device itself.
std::string whole_disk(const fs::path& block_classes, const std::string& device)
{
    std::string name = last_component(device);
    std::error_code ec;
    if (!fs::exists(block_classes / name / "partition", ec)) {
        return device;
    }
    // The class entry is a link into the device tree, where a partition's directory lies inside
    // its disk's. Taking the parent's name also works for "mmcblk0p1", whose disk is "mmcblk0";
    // cutting off digits would not.
    auto real = fs::canonical(block_classes / name, ec);
    if (ec || !real.has_parent_path()) {
        return device;
    }
    return "/dev/" + real.parent_path().filename().string();
}

// The caller's sentence names udisksctl already, so the program's path in front of the error would
// say it twice.
std::string without_program_prefix(const std::string& error, const std::string& program)
{
    auto prefix = program + ": ";
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

// Runs one udisksctl command; fails with the sentence the user sees.
util::Status run_udisksctl(const EjectTools& tools, std::vector<std::string> args)
{
    util::ProcessOptions run;
    run.program = tools.udisksctl;
    run.args = std::move(args);
    run.timeout = k_eject_timeout;
    auto result = util::run_process(run);
    if (!result) {
        return util::fail(fmt::format("Couldn't run udisksctl: {}",
                                      without_program_prefix(result.error(), tools.udisksctl)));
    }
    if (result->success()) {
        return {};
    }
    // The first stream with more than blanks in it gives the sentence, standard output before
    // standard error; the fixed sentence below serves when both are blank.
    for (const auto* stream : {&result->out, &result->err}) {
        auto text = std::string(util::trim(util::to_valid_utf8(*stream)));
        if (!text.empty()) {
            return util::fail(text);
        }
    }
    return util::fail("Couldn't eject the card. Something may still be reading it.");
}

} // namespace

std::vector<std::string> list_cards(const App& app)
{
    std::vector<std::string> cards;
    for (const auto& root : app.paths().mount_roots) {
        add_cards(root, cards);
    }
    return cards;
}

util::Json list_volumes(const App& app)
{
    util::Json sources = util::Json::array();
    for (const auto& card : list_cards(app)) {
        sources.push_back(card);
    }
    std::set<std::string> seen;
    for (const auto& device : iphone::detect_iphones(app)) {
        // insert reports false for a UDID already in the set, so a phone detected twice is listed
        // once.
        if (seen.insert(device.udid).second) {
            sources.push_back(std::string(iphone::k_source_prefix) + device.udid);
        }
    }
    return sources;
}

util::Json to_json(const VolumeInfo& info)
{
    util::Json out = util::Json::object();
    out["name"] = info.name;
    out["path"] = info.path;
    return out;
}

void emit_volume_detected(const App& app, const VolumeInfo& info)
{
    app.emit("volume:detected", to_json(info));
}

VolumeWatcher::VolumeWatcher(const App& app) : m_app(app) {}

void VolumeWatcher::start()
{
    // Only cards are recorded here. An iPhone already attached is therefore announced by the first
    // pass.
    m_cards.clear();
    for (const auto& path : list_cards(m_app)) {
        m_cards.emplace(last_component(path), path);
    }
}

void VolumeWatcher::pass()
{
    std::map<std::string, std::string> cards;
    for (const auto& path : list_cards(m_app)) {
        // emplace keeps the first entry of a name, so of two cards named alike under different
        // roots, the one listed first counts.
        cards.emplace(last_component(path), path);
    }
    for (const auto& [name, path] : cards) {
        if (!m_cards.contains(name)) {
            emit_volume_detected(m_app, {name, path});
        }
    }
    for (const auto& [name, path] : m_cards) {
        if (!cards.contains(name)) {
            emit_removed(m_app, name);
        }
    }
    // Replaced only after both comparisons, which need the old map. If sending throws before this,
    // the old map stays and the next pass finds the same changes again.
    m_cards = std::move(cards);

    auto devices = iphone::detect_iphones(m_app);
    for (const auto& device : devices) {
        // Adds the phone and tells whether it is new in one step. The whole device is kept because
        // its name is needed once it is gone from the listing.
        if (m_iphones.emplace(device.udid, device).second) {
            emit_volume_detected(m_app, {device.name, std::string(iphone::k_source_prefix) + device.udid});
        }
    }
    for (auto it = m_iphones.begin(); it != m_iphones.end();) {
        bool attached = std::any_of(devices.begin(), devices.end(),
                                    [&](const iphone::IPhoneDevice& d) { return d.udid == it->first; });
        if (attached) {
            ++it;
        } else {
            // Sent before the erase, which destroys the name. erase returns the next entry, so
            // only the other branch steps on.
            emit_removed(m_app, it->second.name);
            it = m_iphones.erase(it);
        }
    }
}

void watch_volumes(const App& app)
{
    VolumeWatcher watcher(app);
    watcher.start();
    for (;;) {
        // sleep_for sleeps on through interruptions by signals.
        std::this_thread::sleep_for(k_watch_period);
        // An exception that left a thread's body would end the whole process; caught here, it
        // costs one pass and the watch goes on.
        try {
            watcher.pass();
        } catch (const std::exception& e) {
            util::log("scan", "the volume watcher's pass failed: {}", e.what());
        }
    }
}

util::Status eject_card(App& app, const std::string& path)
{
    // Tested first, since an iPhone's identifier is no path and would otherwise get the less
    // helpful sentence about cards.
    if (path.starts_with(iphone::k_source_prefix)) {
        return util::fail("An iPhone isn't a mounted disk. Unplug it instead.");
    }
    auto mount = card_mount_path(app, path);
    if (!mount) {
        return util::fail(std::string(k_not_a_card));
    }
    const auto& tools = app.state<EjectTools>();
    auto device = mounted_device(tools.mount_table, *mount);
    if (!device) {
        return util::fail(std::string(k_not_a_card));
    }
    // A failed unmount returns here, so the drive is not powered off under a card still in use.
    // Without user interaction, udisksctl fails where it would otherwise ask for a password.
    PALOMEX_TRY_STATUS(run_udisksctl(tools, {"unmount", "-b", *device, "--no-user-interaction"}));
    // Unmounted is safe to remove; a reader that cannot power off (many built-in ones) still
    // leaves the card ejected.
    auto disk = whole_disk(tools.block_classes, *device);
    if (auto off = run_udisksctl(tools, {"power-off", "-b", disk, "--no-user-interaction"}); !off) {
        util::log("scan", "{} is unmounted but its drive stays powered: {}", *mount, off.error());
    }
    return {};
}

} // namespace services::volumes
