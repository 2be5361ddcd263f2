#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

namespace services {
class App;
}

namespace commands {

class ArgReader;
class Registry;

// The body of `jobs_view_collection`, run on the blocking pool: shows the shoot's collection in
// Lightroom.
util::Result<util::Json> jobs_view_collection_blocking(services::App& app, const ArgReader& args);

// jobs_list, jobs_show_in_finder, jobs_open_log, jobs_retry, jobs_view_collection, and the
// collection shown in the page: collection_pictures, collection_picture.
void register_jobs_commands(Registry& registry);

} // namespace commands
