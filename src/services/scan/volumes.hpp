#pragma once

#include "services/scan/iphone.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace services {
class App;
}

// Camera cards and iPhones as they come and go, and the eject of a card. A card is a direct
// child of a mount root that holds a "DCIM" entry; its source identifier is its path.
namespace services::volumes {

// The programs and files the eject uses; tests put stand-ins in app.state<EjectTools>().
struct EjectTools {
    std::string udisksctl = "/usr/bin/udisksctl";
    std::filesystem::path mount_table = "/proc/self/mountinfo";
    // Tells a partition's whole disk, which is what powers off.
    std::filesystem::path block_classes = "/sys/class/block";
};

// The card paths under the mount roots, root by root in listing order. A root that cannot
// be listed adds nothing.
std::vector<std::string> list_cards(const App& app);

// `list_volumes`: the cards, then "iphone:<UDID>" once for each attached iPhone.
util::Json list_volumes(const App& app);

// The payload of "volume:detected".
struct VolumeInfo {
    std::string name;
    std::string path;
};
util::Json to_json(const VolumeInfo& info);
void emit_volume_detected(const App& app, const VolumeInfo& info);

// What the watcher remembers between passes. `start` records the cards already mounted
// (without events); each `pass` sends "volume:detected" and "volume:removed" for what changed
// since the last one: cards by volume name, iPhones by UDID.
class VolumeWatcher {
  public:
    explicit VolumeWatcher(const App& app);
    void start();
    void pass();

  private:
    const App& m_app;
    // Volume name to card path.
    std::map<std::string, std::string> m_cards;
    std::map<std::string, iphone::IPhoneDevice> m_iphones;
};

inline constexpr std::chrono::seconds k_watch_period{3};

// The watcher thread's body: a pass every 3 seconds for the life of the process.
[[noreturn]] void watch_volumes(const App& app);

// Ejects one card: unmounts it through udisksctl, then powers its drive off. Only a direct
// child of a mount root is taken. Fails with one sentence for the user.
util::Status eject_card(App& app, const std::string& path);

} // namespace services::volumes
