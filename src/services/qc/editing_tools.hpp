#pragma once

#include "util/json.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services {
class App;
}

// Whether the editing tools (the Python packages the editing scripts import) are ready, and
// when the private Python's setup is started.
namespace services::photo_qc {

// The setup's progress, while one runs or after one failed.
struct EditingToolsSetup {
    bool running = false;
    std::string step;
    std::uint32_t done_mb = 0;
    std::uint32_t total_mb = 503;
    std::optional<std::string> error;
    std::optional<std::uint32_t> retry_in_secs;
};

// Made fresh on every call.
struct EditingToolsStatus {
    // The Python that has the tools, or the override that was probed.
    std::optional<std::string> path;
    bool ok = false;
    // Pip names of the required modules it lacks.
    std::vector<std::string> missing;
    std::optional<EditingToolsSetup> setup;
    std::uint32_t setup_mb = 503;
};

// {"path", "ok", "missing", "setup", "setupMb"}; the setup {"running", "step", "doneMb",
// "totalMb", "error", "retryInSecs"}.
util::Json to_json(const EditingToolsStatus& status);

// The modules the editing scripts import, as Python names them, with their pip names.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> k_required_modules = {{
    {"cv2", "opencv-python-headless"},
    {"numpy", "numpy"},
    {"PIL", "Pillow"},
    {"scipy", "scipy"},
    {"rawpy", "rawpy"},
    {"torch", "torch"},
    {"transformers", "transformers"},
    {"anthropic", "anthropic"},
}};

// The pip names of what a probe printed (module names joined by ","), in its order; a name the
// table lacks stays as it is.
std::vector<std::string> missing_from_probe(std::string_view printed);

// How long after the last of `failures` failed setups another may start: 60 s doubling per
// failure, at most 900 s.
std::chrono::seconds setup_retry_wait(std::uint32_t failures);

// The override probed when PALOMEX_QC_PYTHON names one (a child each call); else the private
// Python when it is up to date (no child); else nothing ready, with the setup's progress. A
// ready Python is written to "python_path.txt".
EditingToolsStatus editing_tools_status(App& app);

// The status, after starting the private Python's setup when it is due: editing on this Mac is
// on, no override is set, the private Python is missing or out of date, no setup runs and the
// retry wait after a failure has passed. At most one setup runs however many callers arrive.
EditingToolsStatus ensure_editing_tools(App& app);

} // namespace services::photo_qc
