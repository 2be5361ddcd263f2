#pragma once

#include "services/tools/photo_qc.hpp"
#include "util/result.hpp"

#include <string_view>

namespace services {
class App;
}

// What the panel's job list offers per job. Each looks the job up in the list as it is now and
// fails with one sentence for the user.
namespace services::jobs {

// Shows the job's folder selected in the file manager.
util::Status show_in_finder(App& app, std::string_view id);

// Opens the job's log in the default application for it.
util::Status open_log(App& app, std::string_view id);

// Starts a failed QC run again, or queues an in-house run again.
util::Status retry_job(App& app, std::string_view id);

// Shows the collection in Lightroom through the plug-in's collection script, then brings
// Lightroom to the front. Blocking; call it off the main thread. The script runs with the Python
// the search finds (this application's own search unless one is given).
util::Status view_collection(App& app, std::string_view collection);
util::Status view_collection(App& app, std::string_view collection, const photo_qc::PythonSearch& search);

} // namespace services::jobs
