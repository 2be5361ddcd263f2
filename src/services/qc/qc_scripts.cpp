/*
 * Joins a folder name to the application data path, when there is one, and answers false for every
 * bundle.
 */
#include "services/qc/qc_scripts.hpp"

#include "services/app/app.hpp"

namespace services::qc_scripts {

std::filesystem::path scripts_root(const App& app)
{
    const auto& data = app.paths().app_data;
    return data ? *data / "qc-scripts" : std::filesystem::path(".");
}

bool bundle_verified(const App&)
{
    return false;
}

} // namespace services::qc_scripts
