/*
 * Opens applications from a fixed table by starting each program under setsid. open() looks the
 * identifier up, checks that the bundle folder and the program are there, asks the running check,
 * and then validates the documents and runs the command. Nothing is kept between calls beyond the
 * table and the check given at construction.
 */
#include "platform/app_launcher.hpp"

#include "util/process.hpp"

#include <fmt/core.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// Starts a program in a session of its own, so it outlives this process and no signal meant
// for this process's group reaches it.
constexpr const char* k_setsid = "/usr/bin/setsid";

class TableLauncher final : public AppLauncher {
  public:
    TableLauncher(std::vector<AppEntry> table, RunningCheck running)
        : m_table(std::move(table)), m_running(std::move(running))
    {
    }

    bool installed(std::string_view bundle_id) const override
    {
        const AppEntry* entry = find(bundle_id);
        std::error_code ec;
        return entry != nullptr && fs::is_directory(entry->bundle, ec);
    }

    util::Status open(std::string_view bundle_id, const LaunchRequest& request) override
    {
        const AppEntry* entry = find(bundle_id);
        if (entry == nullptr) {
            return util::fail(fmt::format("No application is known as {}", bundle_id));
        }
        // setsid -f doesn't wait for the program it starts, so a missing or unexecutable program
        // has to be caught here.
        if (!installed(bundle_id) || ::access(entry->executable.c_str(), X_OK) != 0) {
            return util::fail(fmt::format("Couldn't find the application {}", bundle_id));
        }
        // An empty check counts as "not running".
        if (m_running && m_running(entry->executable)) {
            return {};
        }
        util::ProcessOptions start;
        start.program = k_setsid;
        start.args = {"-f", entry->executable.string()};
        for (const auto& document : request.documents) {
            // An argument that begins with "-" would be read as an option.
            if (!document.is_absolute()) {
                return util::fail(fmt::format("{} isn't an absolute path", document.string()));
            }
            start.args.push_back(document.string());
        }
        start.discard_output = true;
        // With -f setsid forks and returns at once, so the ten seconds bound setsid alone and not
        // the application's life.
        start.timeout = std::chrono::seconds(10);
        auto ran = util::run_process(start);
        if (!ran) {
            return util::fail(ran.error());
        }
        if (!ran->success()) {
            return util::fail(fmt::format("Couldn't start {}", entry->executable.string()));
        }
        return {};
    }

  private:
    const AppEntry* find(std::string_view bundle_id) const
    {
        // The first entry wins when an identifier occurs twice. The pointer leads into m_table,
        // which doesn't change after construction.
        for (const auto& entry : m_table) {
            if (entry.bundle_id == bundle_id) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::vector<AppEntry> m_table;
    RunningCheck m_running;
};

} // namespace

std::unique_ptr<AppLauncher> make_app_launcher(std::vector<AppEntry> table, RunningCheck running)
{
    return std::make_unique<TableLauncher>(std::move(table), std::move(running));
}

} // namespace platform
