#pragma once

namespace services {
class App;
}

namespace services::jobs {

// Whether work is running: a QC run is active, or some entry of the job list has the status
// "running". The updater holds its installation back and refuses a restart then, and the
// uninstall refuses. Looks at the QC runs and at the job list one after the other, each under
// its own locks.
bool work_is_running(App& app);

} // namespace services::jobs
