/*
 * Tells whether the plug-in is alive from the modification times of two files in its folder,
 * compared with the application's clock.
 */
#include "services/lightroom/lightroom_heartbeat.hpp"

#include "services/app/app.hpp"

#include <cstdint>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace services::photo_qc {

namespace {

bool fresh(const App& app, const fs::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return false;
    }
    const std::int64_t modified_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    const std::int64_t age_ms = app.clock().now_ms() - modified_ms;
    // Whole seconds are compared: 179,999 ms is 179 and still fresh, 180,000 ms is 180 and not.
    // The sign is tested first because -500 / 1000 truncates to 0 and would pass.
    return age_ms >= 0 && age_ms / 1000 < k_heartbeat_fresh.count();
}

} // namespace

std::optional<fs::path> plugin_folder(const App& app)
{
    if (!app.paths().home) {
        return std::nullopt;
    }
    return *app.paths().home / "Library" / "Application Support" / "Adobe" / "Lightroom" / "Levelora";
}

bool lightroom_plugin_alive(const App& app)
{
    auto folder = plugin_folder(app);
    return folder && (fresh(app, *folder / "lr_heartbeat.txt") || fresh(app, *folder / "lr_plugin.log"));
}

std::string lightroom_no_answer_error()
{
    return "Lightroom didn't answer";
}

} // namespace services::photo_qc
