#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

namespace startup {

// One step of start-up, run once on the main thread in table order.
struct SetupStep {
    std::string_view name;
    void (*run)(services::App& app);
};

// The steps in the order they run.
const std::vector<SetupStep>& setup_steps();

// Runs every step; it always succeeds (each step handles its own failures).
void setup(services::App& app);

// ExifTool discovery: the first candidate whose status query succeeds (links followed, any
// kind of entry), else the bare name "exiftool" when `exiftool -ver` can be started on PATH,
// else none.
struct ExifToolProbe {
    std::optional<std::filesystem::path> resource_dir;
    std::vector<std::filesystem::path> system_candidates;
    std::function<bool()> bare_name_runs;
};
std::optional<std::string> discover_exiftool(const ExifToolProbe& probe);

// Sets PALOMEX_SCENE_CLASSIFIER and, when absent, PALOMEX_ENFUSE for every later child
// process, from the programs beside the executable, and PALOMEX_DATA_DIR to the application
// data folder (removed when there is none).
void set_child_tool_environment(const std::optional<std::filesystem::path>& exe_dir,
                                const std::optional<std::filesystem::path>& app_data);

} // namespace startup
