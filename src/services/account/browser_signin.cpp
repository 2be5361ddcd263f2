#include "services/account/browser_signin.hpp"

#include "services/account/auth.hpp"
#include "services/app/app.hpp"
#include "services/service/service_call.hpp"
#include "util/guarded.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <optional>
#include <unistd.h>

namespace services::browser_signin {

namespace {

constexpr std::size_t k_state_bytes = 32;
constexpr auto k_exchange_timeout = std::chrono::seconds(30);
constexpr std::string_view k_unfinished = "Sign-in didn't finish. Try again.";
constexpr std::string_view k_open_by_hand = "No browser opened. To sign in, open this address in a browser:";

struct PendingSignin {
    std::string state;
    std::chrono::steady_clock::time_point started;
};

struct SigninState {
    util::Guarded<std::optional<PendingSignin>> pending;
    Environment environment;
};

SigninState& signin_state(App& app)
{
    return app.state<SigninState>();
}

// Reads exactly `count` bytes, repeating reads that a signal interrupted.
util::Result<std::array<unsigned char, k_state_bytes>> random_bytes(const std::filesystem::path& source)
{
    std::array<unsigned char, k_state_bytes> bytes{};
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return util::fail(std::strerror(errno));
    }
    std::size_t have = 0;
    std::string failure;
    while (have < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failure = n == 0 ? "the source ended early" : std::strerror(errno);
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!failure.empty()) {
        return util::fail(failure);
    }
    return bytes;
}

struct Link {
    std::string code;
    std::string state;
};

// The code and state of a sign-in link; none for any other link.
std::optional<Link> signin_link(const util::url::Url& url)
{
    if (url.scheme != "palomexhq" || url.host != "signin") {
        return std::nullopt;
    }
    std::optional<std::string> code;
    std::optional<std::string> state;
    for (auto& [name, value] : util::url::parse_form(url.query.value_or(""))) {
        if (name == "code") {
            code = std::move(value);
        } else if (name == "state") {
            state = std::move(value);
        }
    }
    if (!code || !state) {
        return std::nullopt;
    }
    return Link{std::move(*code), std::move(*state)};
}

// Takes the pending sign-in when the link belongs to it and is in time. A link with the right
// state that comes too late ends that sign-in; one with another state leaves it pending.
bool accept(App& app, std::string_view state)
{
    auto pending = signin_state(app).pending.lock();
    if (!*pending || !util::constant_time_equal((*pending)->state, state)) {
        return false;
    }
    bool in_time = app.clock().steady_now() - (*pending)->started < k_state_lifetime;
    pending->reset();
    return in_time;
}

// The outcome of one exchange: the reply of an accepted sign-in, or the sentence to show.
service::CallResult<auth::SigninReply> exchange(App& app, const std::string& code)
{
    service::Call call;
    call.method = "POST";
    call.path = "/api/desktop/signin/exchange";
    call.body = util::Json{{"code", code}};
    call.timeout = k_exchange_timeout;
    auto reply = service::send(app, call);
    if (!reply && reply.error().stage == util::http::Stage::send) {
        return service::fail(service::FailureKind::network,
                             fmt::format("Couldn't reach {}. Check the connection and try again.",
                                         util::http::host_of(app.service_origin())));
    }
    if (!reply) {
        return service::fail(service::FailureKind::network, std::string(k_unfinished));
    }
    auto response = auth::read_signin_reply(reply->body, auth::WithEmail::yes);
    if (!response) {
        return service::fail(service::FailureKind::unreadable_reply, std::string(k_unfinished));
    }
    if (!response->grants_key(reply->status)) {
        // A 2xx reply without a key is not what the exchange asks for.
        auto kind = service::is_success(reply->status) ? service::FailureKind::unreadable_reply
                                                       : service::status_failure(reply->status);
        return service::fail(kind, response->error.value_or(std::string(k_unfinished)), reply->status);
    }
    return std::move(*response);
}

// The failure of a start whose page no browser showed: the page's address, for the user to
// open by hand. The pending sign-in stays, so the link it sends back is still taken.
std::string opened_by_hand(const std::string& page)
{
    return fmt::format("{} {}", k_open_by_hand, page);
}

} // namespace

Environment& environment(App& app)
{
    return signin_state(app).environment;
}

util::Status start(App& app)
{
    const Environment& env = environment(app);
    auto bytes = random_bytes(env.random_source);
    if (!bytes) {
        return util::fail(fmt::format("no randomness: {}", bytes.error()));
    }
    std::string state = util::base64url(*bytes);
    std::string page = app.service_origin() + "/desktop/signin?state=" + state;
    signin_state(app).pending.replace(PendingSignin{state, app.clock().steady_now()});

    util::ProcessOptions open;
    open.program = env.opener;
    open.args = {page};
    open.discard_output = true;
    // An opener may become the browser it starts and run on; after a while it is left to it.
    open.timeout = env.opener_wait;
    open.on_timeout = util::ProcessOptions::OnTimeout::leave_running;
    auto opened = util::run_process(open);
    if (!opened) {
        util::log("signin", "couldn't run the page opener: {}", opened.error());
        return util::fail(opened_by_hand(page));
    }
    if (opened->timed_out) {
        util::log("signin", "the page opener is still running; not waiting for it any longer");
        return {};
    }
    // An opener that found no browser says so only by its status ("xdg-open" ends with 3).
    if (!opened->success()) {
        util::log("signin", "the page opener ended with status {}",
                  opened->signal != 0 ? -opened->signal : opened->exit_code);
        return util::fail(opened_by_hand(page));
    }
    return {};
}

void on_signin_link(App& app, const util::Json& urls)
{
    if (!urls.is_array()) {
        return;
    }
    std::vector<util::url::Url> parsed;
    for (const auto& text : urls) {
        auto url = text.is_string() ? util::url::parse(text.get_ref<const std::string&>()) : std::nullopt;
        if (!url) {
            return;
        }
        parsed.push_back(std::move(*url));
    }
    for (const auto& url : parsed) {
        auto link = signin_link(url);
        if (!link) {
            continue;
        }
        if (!accept(app, link->state)) {
            util::log("signin", "ignored a sign-in link this app didn't start");
            continue;
        }
        app.shell().show_and_focus_main_window();
        app.spawn([&app, code = link->code] { exchange_code(app, code); });
    }
}

void exchange_code(App& app, const std::string& code)
{
    auto outcome = exchange(app, code);
    if (!outcome) {
        app.emit("auth:signin-error", outcome.error().sentence());
        return;
    }
    bool flag = outcome->has_auto_enhance_key.value_or(false);
    std::optional<std::string_view> email;
    if (outcome->email) {
        email = *outcome->email;
    }
    auth::store_account(app, *outcome->api_key, email, flag);
    util::log("signin", "signed in from the browser");
    app.emit("auth:signed-in", {{"email", outcome->email ? util::Json(*outcome->email) : util::Json(nullptr)},
                                {"hasAutoEnhanceKey", flag}});
}

} // namespace services::browser_signin
