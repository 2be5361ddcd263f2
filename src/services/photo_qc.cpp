/*
 * Chooses the folder for the QC run list, saves the list there, and picks out the in-house runs
 * that ended with the switched-off error.
 */
#include "services/photo_qc.hpp"

#include "services/app.hpp"
#include "services/record_files.hpp"

namespace services::photo_qc {

std::optional<std::filesystem::path> qc_dir(const App& app)
{
    const auto& paths = app.paths();
    if (paths.app_data) {
        return *paths.app_data;
    }
    if (paths.home) {
        return *paths.home / ".palomex-qc";
    }
    return std::nullopt;
}

void save_qc_runs(App& app, const QcRunList& runs)
{
    // With neither folder known, nothing is written.
    if (auto dir = qc_dir(app)) {
        (void)write_record(app, *dir / "qc-runs.json", util::dump_json(util::Json(runs), 2));
    }
}

QcRunList find_interrupted_in_house_runs(const QcRunList& runs)
{
    QcRunList found;
    for (const auto& run : runs) {
        // A missing key reads as null and matches neither text; rewording the constant would leave
        // runs saved earlier unmatched.
        if (run.value("kind", util::Json()) == "in_house" &&
            run.value("error", util::Json()) == k_switched_off_error) {
            found.push_back(run);
        }
    }
    return found;
}

} // namespace services::photo_qc
