#pragma once

#include "services/app/running_imports.hpp"
#include "services/records/routes.hpp"
#include "util/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace services {
class App;
}

// One import from a reviewed scan to settled shoots: the checks, the paused Dropbox around the
// copy, the upload wait, the eject and the hand-offs, reported by events.
namespace services::import {

// The arguments of `import_start`.
struct ImportArgs {
    std::vector<std::string> selected_ids;
    std::map<std::string, routes::Routes> routes;
    std::optional<std::vector<std::string>> misc_cluster_ids;
    std::optional<std::vector<std::string>> source_volumes;
    bool edit_first = false;
};

inline constexpr const char* k_import_running = "An import is already running. Wait for it to finish first.";

// The import's thread, blocking until the run has ended (after "import:settled" or
// "scan:error"). Fails only when another import is running, with k_import_running, before
// anything is done.
util::Status import_start_body(App& app, ImportArgs args);

} // namespace services::import
