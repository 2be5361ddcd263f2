#pragma once

#include "services/queues/sky_queue.hpp"
#include "services/queues/sky_scripts.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// Serving one item of the sky queue: the render of one photo and the analysis of one shoot,
// each claimed, shown in the job list while it runs and answered to the service.
namespace services::sky_queue {

// What the sky worker chose for the cycle.
struct SkyTools {
    std::string api_key;
    // The editing tools' Python, which runs both scripts.
    std::string python;
    // The QC-scripts folder that holds "sky.py" and "sky_analyze.py".
    std::filesystem::path scripts_dir;
    std::filesystem::path dropbox_root;
};

struct StepOptions {
    // Where each item's private folder is made; the system's temporary folder when none.
    std::optional<std::filesystem::path> temp_parent;
    // How often a render's progress file is read.
    std::chrono::milliseconds progress_interval{1000};
    // How long a script may run before it is stopped and its item fails.
    std::chrono::milliseconds script_limit = k_sky_script_limit;
};

inline constexpr std::string_view k_render_script = "sky.py";
inline constexpr std::string_view k_analyze_script = "sky_analyze.py";

// The shoot folder the service names (dropbox::shoot_folder), every refusal worded as one.
util::Result<std::filesystem::path> shoot_folder_in_dropbox(const std::filesystem::path& dropbox_root,
                                                            std::string_view relative);

// Blocks until the item is answered: claims it, runs "sky.py" with a job "sky-render-{id}" whose
// progress follows the script's progress file, uploads the preview and reports where the
// result is to be. An item whose id has nothing usable is passed over without a request; one
// whose photo or result folder is not inside the Dropbox folder (links followed) fails without
// the script. Everything it has to say goes to the job list, the service and the log.
void run_sky_render(App& app, const SkyTools& tools, const RenderJob& job, const StepOptions& options = {});

// Blocks until the item is answered: claims it, runs "sky_analyze.py" over the shoot's folder
// with a job "sky-analyze-{id}" shown meanwhile (and removed after), and sends the document
// the script wrote unchanged.
void run_sky_analyze(App& app, const SkyTools& tools, const AnalyzeJob& job, const StepOptions& options = {});

} // namespace services::sky_queue
