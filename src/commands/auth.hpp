#pragma once

namespace commands {

class Registry;

// auth_login, auth_session, auth_logout, auth_browser_start.
void register_auth_commands(Registry& registry);

} // namespace commands
