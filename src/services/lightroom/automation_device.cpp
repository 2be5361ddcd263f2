/*
 * Talks to the service about which device holds the automation role, and switches local editing to
 * match. call_automation_device gathers the key, id and name, automation_device_request sends
 * them, and read_owner_response turns the reply into a value; the claim, the workers' check and
 * the commands build on that. A 404 passes through as an empty optional, which the claim and the
 * check read as undetermined and which does not stop work. holds_automation answers from a shared
 * cache for up to a minute, so a change made on another device is noticed with that delay.
 */
#include "services/lightroom/automation_device.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/qc_runs.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

#include <array>
#include <cctype>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::automation_device {

namespace {

constexpr auto k_timeout = std::chrono::seconds(15);
constexpr auto k_cache_life = std::chrono::seconds(60);
constexpr const char* k_path = "/api/desktop/automation-device";

// Palomex's own application id (no secret): the id the service sees is derived from the
// machine's id with it, so it names this machine for Palomex alone and the machine's own id,
// which other programs may treat as private, never leaves it.
constexpr std::array<unsigned char, 16> k_app_id = {0x5b, 0x1e, 0x8a, 0x47, 0xc2, 0x39, 0x4d, 0x0f,
                                                    0x9e, 0x63, 0xb7, 0x21, 0xd4, 0x58, 0x6c, 0xa3};

// Accepts exactly 32 hex digits in either case once surrounding blanks are trimmed, so a UUID
// written with dashes (36 characters) is refused. Each pair makes one byte: "a7" gives 10 * 16 + 7
// = 167.
std::optional<std::array<unsigned char, 16>> machine_id_bytes(std::string_view text)
{
    std::string hex(util::trim(text));
    if (hex.size() != 32) {
        return std::nullopt;
    }
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') {
                return c - '0';
            }
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        int hi = nibble(hex[2 * i]);
        int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return bytes;
}

// The machine's id turned into this application's id for it, as a UUID in capitals.
std::optional<std::string> derived_machine_id(const fs::path& path)
{
    auto text = util::read_file(path);
    if (!text) {
        return std::nullopt;
    }
    auto machine = machine_id_bytes(*text);
    if (!machine) {
        return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The machine's id is the key and the application id the message, so the result can't be
    // turned back into the machine's id. The same two inputs give the same id on each start, with
    // nothing stored.
    if (HMAC(EVP_sha256(), machine->data(), static_cast<int>(machine->size()), k_app_id.data(),
             k_app_id.size(), digest.data(), &length) == nullptr ||
        length < 16) {
        return std::nullopt;
    }
    // Sets the version 4 and variant bits of a UUID in the first 16 of the 32 digest bytes: 0xc7
    // becomes 0x47 in byte 6, and 0xff becomes 0xbf in byte 8.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x40);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
    std::string id;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id += '-';
        }
        id += fmt::format("{:02X}", digest[i]);
    }
    return id;
}

// A shell-style value of /etc/machine-info: quotes removed, backslash escapes taken literally.
std::string unquote(std::string_view value)
{
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
            // An escaped quote is added without closing the open one. Inside single quotes, or as
            // the last character, the backslash itself is kept.
            out += value[++i];
        } else {
            out += c;
        }
    }
    return out;
}

std::string pretty_hostname(const fs::path& machine_info)
{
    auto text = util::read_file(machine_info);
    if (!text) {
        return {};
    }
    std::string_view rest(*text);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = util::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("PRETTY_HOSTNAME=")) {
            // The first such line decides, even when its value is empty; device_name then falls
            // back to the host name.
            return std::string(util::trim(unquote(line.substr(16))));
        }
    }
    return {};
}

std::string_view method_name(Method method)
{
    switch (method) {
    case Method::get:
        return "GET";
    case Method::post:
        return "POST";
    case Method::del:
        return "DELETE";
    }
    return "GET";
}

AutomationHolder this_mac()
{
    return {AutomationHolder::Kind::this_mac, {}};
}

AutomationHolder undetermined()
{
    return {AutomationHolder::Kind::undetermined, {}};
}

AutomationHolder another_mac(const OwnerInfo& owner)
{
    return {AutomationHolder::Kind::another_mac, owner.name.value_or("another computer")};
}

// Who holds the role by a check's answer; nobody holding it is answered by claiming it.
AutomationHolder decide_holder(App& app, const service::CallResult<std::optional<OwnerResponse>>& answer)
{
    // A failed call and a 404 both count as not knowing, so nothing is claimed on either.
    if (!answer || !*answer) {
        return undetermined();
    }
    const OwnerResponse& response = **answer;
    if (response.is_this_device) {
        return this_mac();
    }
    if (response.owner) {
        return another_mac(*response.owner);
    }
    // Nobody holds the role. Another device may have claimed it since the check and is then
    // reported by name; an undetermined outcome of the claim counts as this Mac.
    auto claimed = claim_automation(app, false);
    if (!claimed) {
        return undetermined();
    }
    return claimed->kind == AutomationHolder::Kind::another_mac ? *claimed : this_mac();
}

// Another Mac took the role while editing was on here: editing goes off and the user is told.
void hand_over(App& app, const std::string& holder)
{
    config_store::set_value(app, "qcEnabled", false);
    photo_qc::stop_running_child(app);
    app.emit("automation:moved", util::Json{{"deviceName", holder}});
    platform::show_notification("Palomex moved",
                                fmt::format("It's on for {} now, so it's off on this computer.", holder));
}

} // namespace

util::Result<OwnerResponse> read_owner_response(std::string_view text)
{
    util::Json value = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(value, "the automation device"));
    OwnerResponse response;
    response.is_this_device = PALOMEX_TRY(util::get_bool(value, "is_this_device"));
    const util::Json* owner = util::find_member(value, "owner");
    // A missing owner and a null one both mean nobody; a value of another type fails the whole
    // reply.
    if (owner != nullptr && !owner->is_null()) {
        if (!owner->is_object()) {
            return util::fail(util::invalid_type(*owner, "an owner", "owner"));
        }
        response.owner = OwnerInfo{PALOMEX_TRY(util::get_optional_string(*owner, "name"))};
    }
    return response;
}

DeviceSources device_sources(const App& app)
{
    DeviceSources sources;
    if (app.paths().app_data) {
        sources.device_id_file = *app.paths().app_data / "device-id";
    }
    return sources;
}

std::string device_id(const DeviceSources& sources)
{
    if (auto derived = derived_machine_id(sources.machine_id)) {
        return *derived;
    }
    if (sources.device_id_file) {
        if (auto text = util::read_file(*sources.device_id_file)) {
            std::string stored(util::trim(*text));
            if (!stored.empty()) {
                return stored;
            }
        }
    }
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // Without a file to keep it, or when the write fails, the next call makes a different id.
    std::string generated = fmt::format("gen-{}", nanos);
    if (sources.device_id_file) {
        (void)util::write_record_atomic(*sources.device_id_file, generated);
    }
    return generated;
}

std::string device_id(const App& app)
{
    return device_id(device_sources(app));
}

std::string device_name(const DeviceSources& sources)
{
    std::string name = pretty_hostname(sources.machine_info);
    if (name.empty()) {
        std::array<char, 256> host{};
        // One byte less than the zeroed buffer is offered, so the text ends in a zero even when a
        // long name is cut.
        if (::gethostname(host.data(), host.size() - 1) == 0) {
            name = std::string(util::trim(host.data()));
        }
    }
    return name.empty() ? std::string("A computer") : name;
}

service::CallResult<std::optional<OwnerResponse>>
automation_device_request(App& app, Method method, std::string_view api_key, std::string_view device_id,
                          std::string_view device_name, bool takeover)
{
    service::Call call;
    call.method = std::string(method_name(method));
    call.path = k_path;
    call.timeout = k_timeout;
    call.api_key = std::string(api_key);
    // A GET identifies the device in the query only; the device name and takeover go out with POST
    // and DELETE.
    if (method == Method::get) {
        call.query = {{"device_id", std::string(device_id)}};
    } else {
        call.body =
            util::Json{{"device_id", device_id}, {"device_name", device_name}, {"takeover", takeover}};
    }
    auto reply = service::send(app, call);
    if (!reply) {
        return service::fail(service::FailureKind::network, reply.error().message);
    }
    // Tested before the status check below, so a 404 is a successful call with no answer rather
    // than a failure.
    if (reply->status == 404) {
        return std::optional<OwnerResponse>();
    }
    // A refused claim (409) still says who holds the role.
    if (!service::is_success(reply->status) && reply->status != 409) {
        return service::fail(service::status_failure(reply->status),
                             fmt::format("automation device returned {} {}", reply->status,
                                         util::http::reason_phrase(reply->status)),
                             reply->status);
    }
    // A 409 whose body isn't an owner record ends here as unreadable_reply, not as a status
    // failure.
    auto response = read_owner_response(reply->body);
    if (!response) {
        return service::fail(service::FailureKind::unreadable_reply, response.error());
    }
    return std::optional(std::move(*response));
}

service::CallResult<std::optional<OwnerResponse>> call_automation_device(App& app, Method method,
                                                                         bool takeover)
{
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return service::fail(service::FailureKind::signed_out, "Not signed in");
    }
    DeviceSources sources = device_sources(app);
    return automation_device_request(app, method, key, device_id(sources), device_name(sources), takeover);
}

service::CallResult<AutomationHolder> claim_automation(App& app, bool takeover)
{
    auto answer = call_automation_device(app, Method::post, takeover);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    const auto& response = *answer;
    if (!response) {
        return undetermined();
    }
    if (response->is_this_device) {
        // Lets the workers' next check pass without a call. Another Mac isn't cached by this
        // function: holds_automation would then answer false from the cache and skip hand_over for
        // up to a minute.
        remember_holder(app, this_mac());
        return this_mac();
    }
    // A reply that names neither this device nor an owner is taken as held elsewhere, so a claim
    // isn't assumed to have worked.
    return response->owner ? another_mac(*response->owner)
                           : AutomationHolder{AutomationHolder::Kind::another_mac, "another computer"};
}

bool holds_automation(App& app)
{
    auto& cache = app.state<AutomationHolderCache>().slot;
    auto now = app.clock().steady_now();
    {
        // The lock covers only the lookup, as the call below can block for 15 seconds. Two threads
        // that both find a stale entry may therefore both ask.
        auto entry = cache.lock();
        // Fresh at 59 seconds, stale at exactly 60. An entry another thread stored after `now` was
        // read also counts as fresh.
        if (*entry && ((*entry)->checked_at > now || now - (*entry)->checked_at < k_cache_life)) {
            return (*entry)->holder.kind != AutomationHolder::Kind::another_mac;
        }
    }
    AutomationHolder holder = decide_holder(app, call_automation_device(app, Method::get, false));
    // Undetermined is stored too, so an unreachable service is not asked again on each call.
    remember_holder(app, holder);
    if (holder.kind != AutomationHolder::Kind::another_mac) {
        return true;
    }
    // hand_over turns the setting off, so later checks answer false without stopping a run or
    // notifying again until editing is switched back on.
    if (config_store::qc_enabled(app)) {
        hand_over(app, holder.name);
    }
    return false;
}

util::Result<util::Json> automation_enable(App& app, bool takeover)
{
    auto claimed = claim_automation(app, takeover);
    if (!claimed) {
        return util::fail(
            fmt::format("Couldn't reach Palomex to turn this on: {}", claimed.error().sentence()));
    }
    if (claimed->kind == AutomationHolder::Kind::another_mac) {
        return util::Json{{"on", false}, {"heldBy", claimed->name}};
    }
    // Written only after the claim, and also when the service answered 404 and the holder is
    // undetermined.
    config_store::set_value(app, "qcEnabled", true);
    return util::Json{{"on", true}, {"heldBy", nullptr}};
}

util::Json automation_disable(App& app)
{
    // Local steps come first and the result of the release is ignored, so editing goes off here
    // even when the service can't be reached.
    config_store::set_value(app, "qcEnabled", false);
    auto stopped = photo_qc::stop_running_child(app);
    (void)call_automation_device(app, Method::del, false);
    forget_holder(app);
    return stopped ? util::Json(*stopped) : util::Json();
}

util::Result<util::Json> automation_holder(App& app)
{
    // Asks the service directly, past the cache, and doesn't claim a free role as the workers'
    // check does.
    auto answer = call_automation_device(app, Method::get, false);
    if (!answer) {
        return util::fail(answer.error().sentence());
    }
    const auto& response = *answer;
    // Null stands alike for no answer, this device, nobody, and an owner without a usable name.
    if (response && !response->is_this_device && response->owner && response->owner->name &&
        !response->owner->name->empty()) {
        return util::Json(*response->owner->name);
    }
    return util::Json();
}

} // namespace services::automation_device
