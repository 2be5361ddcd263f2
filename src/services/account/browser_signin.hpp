#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace services {
class App;
}

// Sign-in on the service's own page: the page is opened with a random state, the browser comes
// back through a "palomexhq://signin?code=…&state=…" link, and the code is exchanged for the
// account's API key. The outcome reaches the page as "auth:signed-in" or "auth:signin-error".
namespace services::browser_signin {

// A started sign-in is honoured for this long.
inline constexpr std::chrono::seconds k_state_lifetime{900};

// Where the state's randomness comes from, and the program that opens the page (found on the
// search path unless it is a path).
struct Environment {
    std::filesystem::path random_source = "/dev/urandom";
    std::string opener = "xdg-open";
    // How long the opener is waited for before it is left running on its own.
    std::chrono::milliseconds opener_wait{20'000};
};
Environment& environment(App& app);

// Task (waits for the opener, at most `opener_wait`): the `auth_browser_start` command. A new sign-in
// replaces any earlier one. Fails with "no randomness: {}" (nothing changed), or, when the
// opener cannot be run or ends with a status other than 0, with a sentence that ends with the
// sign-in page's address to open by hand (the new sign-in stays pending).
util::Status start(App& app);

// Main thread: the receiver of "deep-link://new-url" reports (a JSON array of URL texts).
// Links of a sign-in this app started, in time, start the code exchange; others are ignored.
void on_signin_link(App& app, const util::Json& urls);

// Task (blocks for the call): exchanges the code for the key and reports the outcome.
void exchange_code(App& app, const std::string& code);

} // namespace services::browser_signin
