#pragma once

#include <filesystem>

namespace services {
class App;
}

namespace services::qc_scripts {

// The downloaded copy of the QC scripts: "qc-scripts" in the application data folder, or "."
// when that folder is not known.
std::filesystem::path scripts_root(const App& app);

} // namespace services::qc_scripts
