#pragma once

#include "services/jobs/qc_runs.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <string_view>

namespace testing_support {

// A file of the Levelora plug-in's own folder, modified `age` before the test clock's now (a
// negative age: after it), as the plug-in leaves it while Lightroom runs.
void write_plugin_file(TestApp& app, std::string_view name, std::chrono::milliseconds age);

// The plug-in's heartbeat, fresh at the test clock's now.
void beat(TestApp& app);

// Lightroom's application folder under the app's Lightroom home: Lightroom counts as found, and
// work waits for its plug-in.
void install_lightroom_folder(TestApp& app);

// No Python of the system's for the editing tools: its candidate points nowhere.
void without_system_python(TestApp& app);

// The application's own plug-in, presets and scripts, where its resources keep them.
void ship_plugin(TestApp& app);

// A QC run of "12 Elm Road" with the id "20260301-140509123", recorded with the status.
services::QcRun record_run(TestApp& app, services::QcRunStatus status);

} // namespace testing_support
