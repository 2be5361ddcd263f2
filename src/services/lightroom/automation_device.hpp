#pragma once

#include "services/jobs/automation_holder.hpp"
#include "services/service/service_call.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// The automation role: which one of an account's Macs takes queued work. The service keeps the
// record; this is its client, the check the queue workers make, and the commands.
namespace services::automation_device {

struct OwnerInfo {
    std::optional<std::string> name;
    bool operator==(const OwnerInfo&) const = default;
};

// The service's answer: who holds the role (none: nobody), and whether that is this device.
struct OwnerResponse {
    std::optional<OwnerInfo> owner;
    bool is_this_device = false;
    bool operator==(const OwnerResponse&) const = default;
};

// The reply body read strictly: `is_this_device` required, `owner` null when missing.
util::Result<OwnerResponse> read_owner_response(std::string_view text);

// Where this Mac's identity is read from.
struct DeviceSources {
    // Holds the machine's id; the id sent is derived from it, never the id itself.
    std::filesystem::path machine_id = "/etc/machine-id";
    // PRETTY_HOSTNAME, the name the user gave the machine.
    std::filesystem::path machine_info = "/etc/machine-info";
    // The file "device-id" that keeps a generated id; none when there is no data folder.
    std::optional<std::filesystem::path> device_id_file;
};

DeviceSources device_sources(const App& app);

// This Mac's id for the service: derived from the machine's id, else the text of "device-id",
// else a new "gen-{nanoseconds}" that is written there. Never fails.
std::string device_id(const DeviceSources& sources);
std::string device_id(const App& app);
// This computer's name as the user knows it: PRETTY_HOSTNAME, else the host name, else "A computer".
std::string device_name(const DeviceSources& sources);

enum class Method { get, post, del };

// Any thread (blocks up to 15 s): one call to the automation-device endpoint. 2xx and 409 are
// read as the answer; 404 is none; another status fails with "automation device returned
// {code} {reason}".
service::CallResult<std::optional<OwnerResponse>>
automation_device_request(App& app, Method method, std::string_view api_key, std::string_view device_id,
                          std::string_view device_name, bool takeover);
// The same with the stored key and this Mac's identity; "Not signed in" without a key.
service::CallResult<std::optional<OwnerResponse>> call_automation_device(App& app, Method method,
                                                                         bool takeover);

// Claims the role (POST). Only this Mac as the outcome goes into the cache.
service::CallResult<AutomationHolder> claim_automation(App& app, bool takeover);

// The queue workers' threads: whether this Mac may take queued work now. True for this Mac and
// when the holder cannot be told; false for another Mac, which also turns editing on this Mac
// off when it was on (stopping its run, "automation:moved", the "Palomex moved" notification).
bool holds_automation(App& app);

// The commands' bodies (the blocking pool).
// {on, heldBy}; fails with "Couldn't reach Palomex to turn this on: {}".
util::Result<util::Json> automation_enable(App& app, bool takeover);
// The stopped run's shoot, or null.
util::Json automation_disable(App& app);
// The other device's name, or null; a failed call is the failure.
util::Result<util::Json> automation_holder(App& app);

} // namespace services::automation_device
