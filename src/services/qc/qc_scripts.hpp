#pragma once

#include <filesystem>

namespace services {
class App;
}

namespace services::qc_scripts {

// The downloaded copy of the QC scripts: "qc-scripts" in the application data folder, or "."
// when that folder is not known.
std::filesystem::path scripts_root(const App& app);

// Whether the downloaded copy came from a bundle whose signature was checked. Code from it (the
// Lightroom plug-in, the scripts Lightroom is driven with) is used only then. No bundle is
// checked yet, so none counts as verified and the shipped copies are used.
bool bundle_verified(const App& app);

} // namespace services::qc_scripts
