#pragma once

#include "util/result.hpp"

#include <functional>

namespace platform {

// Makes SIGTERM (logging out, shutting down, `kill`), SIGINT (Ctrl-C) and SIGHUP (the terminal
// went away) ask the program to quit instead of ending it on the spot: `on_quit` is called with
// the signal's number on a thread of its own, once, however many arrive. Children start with the
// signals' default handling again. Call it once; fails with the system's explanation.
util::Status quit_on_signals(std::function<void(int signal)> on_quit);

} // namespace platform
