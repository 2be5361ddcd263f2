#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {

class App;

// Record files ("jobs.json", "qc-runs.json", "in-house-queue.json") that hold something this
// version could not read are noted when read; the first later write copies the file aside to
// "<name>.unreadable" before replacing it, so nothing of it is lost. Answers whether the path
// was newly noted (so a reader logs its skipped records once).
bool note_unreadable_record(App& app, const std::filesystem::path& path);

// Writes a record atomically, first copying aside an unreadable file noted earlier.
util::Status write_record(App& app, const std::filesystem::path& path, std::string_view content);

// One element of a record list as parsed, with what makes it unreadable on its own (a key
// given twice inside it), if anything.
struct ListedRecord {
    util::Json value;
    std::optional<std::string> fault;
};

// A record list's text: one JSON array with only white space after it. A document that is no
// such array fails; a key given twice spoils only the element that holds it, so the caller can
// keep the other records.
util::Result<std::vector<ListedRecord>> parse_record_list(std::string_view text);

// The records of a list that could be read, and why each of the others could not.
template <class T> struct RecordsRead {
    std::vector<T> records;
    std::vector<std::string> skipped;
};

// A record list's text read record by record with `read` (Json → Result<T>).
template <class T, class Read> util::Result<RecordsRead<T>> parse_records(std::string_view text, Read read)
{
    auto listed = parse_record_list(text);
    if (!listed) {
        return util::fail(listed.error());
    }
    RecordsRead<T> out;
    for (const auto& item : *listed) {
        util::Result<T> record = item.fault ? util::Result<T>(util::fail(*item.fault)) : read(item.value);
        if (record) {
            out.records.push_back(std::move(*record));
        } else {
            out.skipped.push_back(record.error());
        }
    }
    return out;
}

// Any thread: the readable records of a list file; none when it is missing, cannot be read or
// is no list. A file that held anything unreadable is noted (copied aside before its next
// write) and its skipped records are logged once under `area`.
template <class T, class Read>
std::vector<T> load_records(App& app, const std::filesystem::path& path, std::string_view area, Read read);

// The shared part of load_records: the file's text, or none when it cannot be read.
std::optional<std::string> read_record_file(const std::filesystem::path& path);
// Notes a file that held something unreadable and logs the reasons when newly noted.
void report_unreadable(App& app, const std::filesystem::path& path, std::string_view area,
                       const std::vector<std::string>& skipped, bool whole_file);

template <class T, class Read>
std::vector<T> load_records(App& app, const std::filesystem::path& path, std::string_view area, Read read)
{
    auto text = read_record_file(path);
    if (!text) {
        return {};
    }
    auto parsed = parse_records<T>(*text, read);
    if (!parsed) {
        report_unreadable(app, path, area, {parsed.error()}, true);
        return {};
    }
    if (!parsed->skipped.empty()) {
        report_unreadable(app, path, area, parsed->skipped, false);
    }
    return std::move(parsed->records);
}

// A JSON value for an optional field: null when absent.
template <class T> util::Json json_or_null(const std::optional<T>& value)
{
    return value ? util::Json(*value) : util::Json();
}

} // namespace services
