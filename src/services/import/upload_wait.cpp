/*
 * Polls a status source for a list of files until each one is settled or progress stalls. The loop
 * keeps one record per file and shares two running totals with the pass that asks for statuses. It
 * picks its answer from those totals, so a record and its totals must change together. The
 * overload that takes the application only supplies the real status query, clock and sleep, so the
 * loop itself can run on substitutes.
 */
#include "services/import/upload_wait.hpp"

#include "services/app/app.hpp"
#include "util/clock.hpp"

#include <algorithm>
#include <cstddef>
#include <thread>

namespace services::import {

namespace {

using dropbox::CloudStatus;

struct FileWait {
    // Points into the caller's list, which must stay alive and unchanged for the whole wait.
    const std::string* path = nullptr;
    bool resolved = false;
    bool seen_synced = false;
};

struct Counts {
    // Includes the files counted in not_synced.
    std::size_t resolved = 0;
    std::size_t not_synced = 0;
};

// One pass over the unresolved files.
void ask_all(std::vector<FileWait>& files, const StatusOf& status_of, Counts& counts)
{
    for (auto& f : files) {
        if (f.resolved) {
            continue;
        }
        CloudStatus status = status_of(*f.path);
        if (status == CloudStatus::uploaded) {
            f.resolved = true;
            f.seen_synced = true;
            ++counts.resolved;
        } else if (status == CloudStatus::waiting) {
            f.seen_synced = true;
        } else if (status == CloudStatus::not_cloud && !f.seen_synced) {
            f.resolved = true;
            ++counts.resolved;
            ++counts.not_synced;
        }
    }
}

} // namespace

std::optional<bool> wait_for_upload(const std::vector<std::string>& paths, const StatusOf& status_of,
                                    const util::Clock& clock, const Sleep& sleep)
{
    if (paths.empty()) {
        return std::nullopt;
    }
    std::vector<FileWait> files;
    files.reserve(paths.size());
    for (const auto& p : paths) {
        files.push_back({&p});
    }
    Counts counts;
    std::optional<std::size_t> last_resolved;
    auto progress_at = clock.steady_now();
    while (true) {
        ask_all(files, status_of, counts);
        // Tested before the resolved total, which also counts these files: 3 of 3 not synced
        // answers none, while 2 not synced and 1 uploaded answers true.
        if (counts.not_synced == files.size()) {
            return std::nullopt;
        }
        if (counts.resolved == files.size()) {
            return true;
        }
        // An empty optional differs from any count, so the first pass restarts the patience period
        // even when it resolves nothing.
        if (counts.resolved != last_resolved) {
            last_resolved = counts.resolved;
            progress_at = clock.steady_now();
        } else if (clock.steady_now() - progress_at >= k_upload_patience) {
            return false;
        }
        sleep(k_upload_poll);
    }
}

std::optional<bool> wait_for_upload(App& app, const std::vector<std::string>& files)
{
    auto socket = dropbox::places(app).command_socket;
    return wait_for_upload(
        files, [&](const std::string& path) { return dropbox::file_status(socket, path); }, app.clock(),
        [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
}

} // namespace services::import
