#include "services/app/record_files.hpp"

#include "services/app/app.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace services {

namespace {

struct UnreadableRecords {
    std::mutex mutex;
    std::set<fs::path> paths;
};

// "<name>.unreadable", or with a number when that is taken, so no earlier copy is lost.
fs::path aside_name(const fs::path& path)
{
    fs::path aside = path;
    aside += ".unreadable";
    std::error_code ec;
    for (int n = 2; fs::exists(aside, ec); ++n) {
        aside = path;
        aside += ".unreadable." + std::to_string(n);
    }
    return aside;
}

} // namespace

void note_unreadable_record(App& app, const fs::path& path)
{
    auto& records = app.state<UnreadableRecords>();
    std::lock_guard lock(records.mutex);
    records.paths.insert(path);
}

util::Status write_record(App& app, const fs::path& path, std::string_view content)
{
    auto& records = app.state<UnreadableRecords>();
    std::lock_guard lock(records.mutex);
    if (records.paths.erase(path) > 0) {
        fs::path aside = aside_name(path);
        std::error_code ec;
        fs::rename(path, aside, ec);
        if (ec && fs::exists(path)) {
            records.paths.insert(path);
            return util::fail(util::path_text(path) +
                              " could not be read and could not be moved aside: " + ec.message());
        }
        util::log("jobs", "{} could not be read at start; kept as {}", util::path_text(path),
                  util::path_text(aside));
    }
    return util::write_record_atomic(path, content);
}

} // namespace services
