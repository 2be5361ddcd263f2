/*
 * Connects the sign-in commands to the account services. Password login and the browser start run
 * as tasks, while reading the session and logging out are answered on the dispatching thread
 * before dispatch returns.
 */
#include "commands/auth.hpp"

#include "commands/registry.hpp"
#include "services/account/auth.hpp"
#include "services/account/browser_signin.hpp"

namespace commands {

void register_auth_commands(Registry& registry)
{
    registry.add("auth_login", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     // Arguments are read in turn and the first failure ends the handler, so when
                     // both are missing the error names `email`, and login isn't called.
                     std::string email = PALOMEX_TRY(args.text("email"));
                     std::string password = PALOMEX_TRY(args.text("password"));
                     return services::auth::login(app, email, password);
                 });
    registry.add("auth_session", Mode::spot,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     return services::auth::session(app);
                 });
    registry.add("auth_logout", Mode::spot,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     services::auth::logout(app);
                     return nullptr;
                 });
    // Waits for the page opener, so it runs off the main thread.
    registry.add("auth_browser_start", Mode::task,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     // A null reply means that start reported no failure; it carries no session.
                     PALOMEX_TRY_STATUS(services::browser_signin::start(app));
                     return nullptr;
                 });
}

} // namespace commands
