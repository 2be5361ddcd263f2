/*
 * Reads record lists so that one bad element need not spoil the rest, and keeps unreadable content
 * from being lost when its file is replaced. A reader takes the text from read_record_file to
 * parse_record_list and, when something could not be read, to report_unreadable, which notes the
 * path in a set held as application state. write_record looks the path up in that set, so the note
 * must come before the write.
 */
#include "services/app/record_files.hpp"

#include "services/app/app.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

#include <fmt/core.h>
#include <mutex>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace services {

namespace {

// The mutex guards the set and is also held through a whole write, copy included. Paths are
// compared as given, so a reader and a writer must spell a path the same way.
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
    // A test that fails counts as a free name and ends the loop; the copy in write_record refuses
    // to overwrite, so a wrong answer costs no earlier copy. With `jobs.json.unreadable` taken,
    // the next try is `jobs.json.unreadable.2`.
    for (int n = 2; fs::exists(aside, ec); ++n) {
        aside = path;
        aside += ".unreadable." + std::to_string(n);
    }
    return aside;
}

// Follows the parser through a list: which element is being read, and the keys of every
// object open inside it.
struct ListReader {
    std::vector<std::set<std::string>> open_objects;
    std::vector<std::optional<std::string>> faults;

    bool on_event(int depth, util::Json::parse_event_t event, const util::Json& parsed)
    {
        using Event = util::Json::parse_event_t;
        // Depth 1 is an element of the top-level array.
        bool starts_element = depth == 1 && (event == Event::object_start || event == Event::array_start ||
                                             event == Event::value);
        // Scalars and containers alike get a slot, so that faults[i] belongs to list[i].
        if (starts_element) {
            faults.emplace_back();
        }
        bool opens = event == Event::object_start || event == Event::array_start;
        // Depth counts the containers already open, so opening one more at the limit would exceed
        // it.
        if (opens && depth >= static_cast<int>(util::k_max_json_depth)) {
            throw std::length_error(
                fmt::format("nested too deeply: more than {} levels", util::k_max_json_depth));
        }
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end) {
            open_objects.pop_back();
        } else if (event == Event::key && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            // A repeated key is charged to the top-level element around it, however deep it sits,
            // and the first fault found stays. `[{"a":1},{"b":1,"b":2}]` leaves the first element
            // without a fault and gives the second "duplicate field `b`".
            if (!open_objects.back().insert(key).second && !faults.empty() && !faults.back()) {
                faults.back() = fmt::format("duplicate field `{}`", key);
            }
        }
        return true;
    }
};

} // namespace

util::Result<std::vector<ListedRecord>> parse_record_list(std::string_view text)
{
    ListReader reader;
    util::Json list;
    try {
        list = util::Json::parse(text.begin(), text.end(),
                                 [&reader](int depth, util::Json::parse_event_t event, util::Json& parsed) {
                                     return reader.on_event(depth, event, parsed);
                                 });
    } catch (const util::Json::exception& e) {
        return util::fail(e.what());
    } catch (const std::length_error& e) {
        return util::fail(e.what());
    }
    if (!list.is_array()) {
        return util::fail(fmt::format("invalid type: {}, expected a list", util::describe_type(list)));
    }
    // Faults are paired with values by index below, so differing counts would blame the wrong
    // record.
    if (!reader.open_objects.empty() || reader.faults.size() != list.size()) {
        return util::fail("the list could not be followed element by element");
    }
    std::vector<ListedRecord> records;
    records.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        records.push_back({std::move(list[i]), std::move(reader.faults[i])});
    }
    return records;
}

std::optional<std::string> read_record_file(const fs::path& path)
{
    auto text = util::read_file(path);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// The path is noted before whole_file is tested, so that a file that is no list is kept aside too.
void report_unreadable(App& app, const fs::path& path, std::string_view area,
                       const std::vector<std::string>& skipped, bool whole_file)
{
    // A list that does not read at all starts empty without a word, as it always has; the
    // copy kept aside at the next write says where it went.
    if (!note_unreadable_record(app, path) || whole_file) {
        return;
    }
    for (const auto& why : skipped) {
        util::log(area, "skipped a record of {} that could not be read: {}", util::path_text(path), why);
    }
}

bool note_unreadable_record(App& app, const fs::path& path)
{
    auto& records = app.state<UnreadableRecords>();
    std::lock_guard lock(records.mutex);
    return records.paths.insert(path).second;
}

util::Status write_record(App& app, const fs::path& path, std::string_view content)
{
    auto& records = app.state<UnreadableRecords>();
    std::lock_guard lock(records.mutex);
    if (records.paths.contains(path)) {
        fs::path aside = aside_name(path);
        std::error_code ec;
        fs::copy_file(path, aside, fs::copy_options::none, ec);
        // If the copy failed because the file is gone, there is nothing to keep and the write goes
        // on; a file still there stops it.
        if (ec && fs::exists(path)) {
            return util::fail(util::path_text(path) +
                              " could not be read and could not be kept aside: " + ec.message());
        }
        records.paths.erase(path);
        util::log("records", "{} held records that could not be read; kept a copy as {}",
                  util::path_text(path), util::path_text(aside));
    }
    return util::write_record_atomic(path, content);
}

} // namespace services
