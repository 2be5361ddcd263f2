#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// The account: password sign-in, the session the page asks for at start, sign-out.
namespace services::auth {

// Task (blocks for the call): signs in with the e-mail and password exactly as typed. Answers
// `LoginResult` {success, error, hasAutoEnhanceKey}; every failure is inside it. The password
// is sent in the request body only: never stored, logged or returned.
util::Json login(App& app, std::string_view email, std::string_view password);

// `SessionInfo` {loggedIn, serviceId, hasAutoEnhanceKey, keepsSignIn}; writes nothing.
// `keepsSignIn` is false once the key is known to live in memory for this run only (no
// keyring answers), so the sign-in will be asked for again at the next start. The demo's session
// also carries `demo` true.
util::Json session(App& app);

// Clears the key and the e-mail and rebuilds the menu signed out; nothing else changes.
void logout(App& app);

// The service's answer to a sign-in (password or browser code); every member may be absent.
struct SigninReply {
    std::optional<std::string> api_key;
    std::optional<bool> has_auto_enhance_key;
    std::optional<std::string> email;
    std::optional<std::string> error;

    // The sign-in counts: a 2xx status with a key. An empty key would leave the account
    // signed out while the page shows it signed in, so it does not count.
    bool grants_key(int status) const;
};

// Reads the reply body strictly (a wrong type fails); `email` only where the reply carries it.
enum class WithEmail { no, yes };
util::Result<SigninReply> read_signin_reply(std::string_view body, WithEmail with_email);

// After a sign-in the service accepted: stores the key, the e-mail (left as it was when none
// is given) and the auto-enhance flag, then rebuilds the menu signed in and wakes the workers of
// the service's work (App::wake_workers).
void store_account(App& app, std::string_view api_key, std::optional<std::string_view> email,
                   bool has_auto_enhance_key);

} // namespace services::auth
