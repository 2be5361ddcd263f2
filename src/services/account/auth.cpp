/*
 * Signs in with an e-mail and password, tells the page about the current session, and signs out,
 * all through the settings kept by `config_store`. A non-empty stored API key is what counts as
 * signed in: `store_account` writes it, `logout` empties it and `session` tests it. `login` sends
 * the request, reads the reply strictly and checks for a key before it stores anything, so a
 * failed attempt leaves an earlier account as it was. Both changes of account write the settings
 * first and rebuild the tray menu after.
 */
#include "services/account/auth.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/app/tray_menu.hpp"
#include "services/service/service_call.hpp"

#include <fmt/core.h>

namespace services::auth {

namespace {

util::Json login_result(bool success, std::optional<std::string> error, bool has_auto_enhance_key)
{
    return {{"success", success},
            {"error", error ? util::Json(*error) : util::Json(nullptr)},
            {"hasAutoEnhanceKey", has_auto_enhance_key}};
}

util::Json login_failure(std::string error)
{
    return login_result(false, std::move(error), false);
}

} // namespace

util::Json login(App& app, std::string_view email, std::string_view password)
{
    service::Call call;
    call.method = "POST";
    call.path = "/api/desktop/login";
    call.body = util::Json{{"email", email}, {"password", password}};
    auto reply = service::send(app, call);
    if (!reply) {
        // A failure while sending is worded as a network error; a failure at any other stage is
        // reported by its status.
        if (reply.error().stage == util::http::Stage::send) {
            return login_failure(service::network_error(reply.error()));
        }
        return login_failure(fmt::format("Login failed (HTTP {})", reply.error().status));
    }
    int status = reply->status;
    // The body is read before the status is judged, because a refusal may carry its own `error`
    // text. A 401 with {"error": "Wrong password"} reads well, fails `grants_key` and reaches the
    // last return with that text; without an `error` the answer is "Login failed".
    auto response = read_signin_reply(reply->body, WithEmail::no);
    if (!response) {
        return login_failure(fmt::format("Login failed (HTTP {})", status));
    }
    if (response->grants_key(status)) {
        bool flag = response->has_auto_enhance_key.value_or(false);
        store_account(app, *response->api_key, email, flag);
        return login_result(true, std::nullopt, flag);
    }
    return login_failure(response->error.value_or("Login failed"));
}

bool SigninReply::grants_key(int status) const
{
    // Callers dereference `api_key` once this is true, so it must stay false whenever the key is
    // absent.
    return service::is_success(status) && api_key && !api_key->empty();
}

util::Result<SigninReply> read_signin_reply(std::string_view body, WithEmail with_email)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(body));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "the sign-in reply"));
    SigninReply r;
    r.api_key = PALOMEX_TRY(util::get_optional_string(reply, "apiKey"));
    r.has_auto_enhance_key = PALOMEX_TRY(util::get_optional_bool(reply, "hasAutoEnhanceKey"));
    if (with_email == WithEmail::yes) {
        r.email = PALOMEX_TRY(util::get_optional_string(reply, "email"));
    }
    r.error = PALOMEX_TRY(util::get_optional_string(reply, "error"));
    return r;
}

util::Json session(App& app)
{
    std::string service_id = config_store::load_config(app)["serviceId"].get<std::string>();
    bool logged_in = !config_store::api_key(app).empty();
    util::Json info = {{"loggedIn", logged_in},
                       {"serviceId", service_id.empty() ? util::Json(nullptr) : util::Json(service_id)},
                       {"hasAutoEnhanceKey", config_store::has_auto_enhance_key(app)},
                       {"keepsSignIn", app.secrets().keeps_beyond_this_run()}};
    if (app.demo()) {
        info["demo"] = true;
    }
    return info;
}

void logout(App& app)
{
    // Empty text stands for no key: `session` then reports `loggedIn` false.
    config_store::set_api_key(app, "");
    config_store::set_email(app, "");
    tray_menu::build(app, tray_menu::Account::signed_out);
}

void store_account(App& app, std::string_view api_key, std::optional<std::string_view> email,
                   bool has_auto_enhance_key)
{
    // The key is stored before the workers are woken at the end; woken earlier, they could still
    // find nobody signed in.
    config_store::set_api_key(app, api_key);
    if (email) {
        config_store::set_email(app, *email);
    }
    config_store::set_has_auto_enhance_key(app, has_auto_enhance_key);
    tray_menu::build(app, tray_menu::Account::signed_in);
    // The queues and the scripts' update found nobody signed in and may be waiting minutes, or a
    // day, before they ask again.
    app.wake_workers();
}

} // namespace services::auth
