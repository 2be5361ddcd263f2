/*
 * Converts queued shoots between JSON and typed records, orders them, and changes the local queue
 * file. Each change loads the whole file, edits the list and writes it back under one lock, then
 * announces the new job list once that lock is released. Loading sorts the entries, while saving
 * keeps the order it is given, so the order in the file is not the order of turns. Both record
 * readers stop at the first field that fails.
 */
#include "services/jobs/in_house_records.hpp"

#include "services/app/app.hpp"
#include "services/jobs/jobs.hpp"
#include "services/jobs/qc_runs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <fmt/core.h>

namespace fs = std::filesystem;

namespace services::photo_qc {

namespace {

// Kept in the app's state so that callers with the same App lock the same mutex.
struct LocalQueueLock {
    std::mutex mutex;
};

util::Result<std::int16_t> read_priority(const util::Json& record)
{
    auto value = PALOMEX_TRY(util::get_optional_int(record, "priority"));
    if (!value) {
        // The optional read gives none for an absent key and for null alike; looking the member up
        // tells them apart, and only an absent one becomes 0.
        if (const util::Json* given = util::find_member(record, "priority"); given != nullptr) {
            return util::fail("invalid type for `priority`: null, expected i16");
        }
        return std::int16_t{0};
    }
    // Checked before the cast, which would wrap a larger number: 40000 would turn into -25536 and
    // sink to the end of the queue.
    if (*value < INT16_MIN || *value > INT16_MAX) {
        return util::fail(fmt::format("invalid value for `priority`: integer `{}`, expected i16", *value));
    }
    return static_cast<std::int16_t>(*value);
}

// A list of texts that may be left out (an empty list), though not given as null.
util::Result<std::vector<std::string>> read_texts(const util::Json& record, std::string_view key)
{
    if (util::find_member(record, key) == nullptr) {
        return std::vector<std::string>();
    }
    return util::get_text_list(record, key);
}

// A key that must hold its type when given: absent takes the default, null is refused.
util::Result<bool> read_flag(const util::Json& record, std::string_view key)
{
    if (util::find_member(record, key) == nullptr) {
        return false;
    }
    return util::get_bool(record, key);
}

util::Result<std::string> read_entry_status(const util::Json& record)
{
    // Only an absent key takes the default; a null goes on to the string read.
    if (util::find_member(record, "status") == nullptr) {
        return std::string(default_in_house_status());
    }
    return util::get_string(record, "status");
}

fs::path queue_path(const App& app)
{
    return qc_dir(app) / "in-house-queue.json";
}

} // namespace

// InHouseQueued's own initial status repeats this text, so the two have to change together.
std::string_view default_in_house_status()
{
    return "ready";
}

// The keys must stay those read_in_house_job reads: with a required one renamed on one side only,
// saved entries would be skipped at the next load.
util::Json in_house_job_json(const InHouseJob& job)
{
    return util::Json{
        {"rawFolder", job.raw_folder},
        {"collection", job.collection},
        {"shoot", job.shoot},
        {"queuedAt", job.queued_at},
        {"priority", job.priority},
        {"jobId", json_or_null(job.job_id)},
        {"bookingId", json_or_null(job.booking_id)},
        {"categories", job.categories},
        {"resume", job.resume},
    };
}

util::Result<InHouseJob> read_in_house_job(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "a queued shoot"));
    InHouseJob job;
    job.raw_folder = PALOMEX_TRY(util::get_string(value, "rawFolder"));
    job.collection = PALOMEX_TRY(util::get_string(value, "collection"));
    job.shoot = PALOMEX_TRY(util::get_string(value, "shoot"));
    // Kept as text and not parsed here, so a time that does not read affects the entry's turn but
    // does not refuse the entry.
    job.queued_at = PALOMEX_TRY(util::get_string(value, "queuedAt"));
    job.priority = PALOMEX_TRY(read_priority(value));
    job.job_id = PALOMEX_TRY(util::get_optional_string(value, "jobId"));
    job.booking_id = PALOMEX_TRY(util::get_optional_string(value, "bookingId"));
    job.categories = PALOMEX_TRY(read_texts(value, "categories"));
    job.resume = PALOMEX_TRY(read_flag(value, "resume"));
    return job;
}

util::Result<RecordsRead<InHouseJob>> parse_in_house_queue_file(std::string_view text)
{
    return parse_records<InHouseJob>(text, read_in_house_job);
}

std::string in_house_queue_file_text(const std::vector<InHouseJob>& jobs)
{
    // Starting from an array keeps an empty queue an array, which parsing the file requires.
    util::Json list = util::Json::array();
    for (const auto& job : jobs) {
        list.push_back(in_house_job_json(job));
    }
    return util::dump_json(list, 2);
}

std::optional<std::int64_t> queue_time_seconds(std::string_view text)
{
    auto ms = util::parse_rfc3339_ms(text);
    if (!ms) {
        return std::nullopt;
    }
    // Rounds down on both sides of 1970, where plain division would round negative times up: 1999
    // ms gives 1, -1 ms gives -1 and -1001 ms gives -2.
    return *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
}

bool in_house_order(const InHouseJob& a, const InHouseJob& b)
{
    if (a.priority != b.priority) {
        return a.priority > b.priority;
    }
    auto ta = queue_time_seconds(a.queued_at);
    auto tb = queue_time_seconds(b.queued_at);
    if (!ta || !tb) {
        // Two unreadable times are equal in both directions, as the sort's ordering requires;
        // otherwise the unreadable one goes first.
        return !ta && tb;
    }
    return *ta < *tb;
}

bool service_turn_first(const InHouseJob& local, std::int16_t priority,
                        const std::optional<std::string>& queued_at)
{
    if (priority != local.priority) {
        return priority > local.priority;
    }
    auto local_time = queue_time_seconds(local.queued_at);
    if (!local_time) {
        // Holds even when the service's time does not read either.
        return false;
    }
    auto service_time = queued_at ? queue_time_seconds(*queued_at) : std::nullopt;
    // A missing service time counts as one that does not read. With local 10:00:00.900 and service
    // 10:00:00.100 the seconds are equal, so the local job goes first.
    return !service_time || *service_time < *local_time;
}

std::vector<InHouseJob> load_in_house_queue(App& app)
{
    auto jobs = load_records<InHouseJob>(app, queue_path(app), "in-house", read_in_house_job);
    // Stable, so entries of equal priority and second keep their order in the file. The job list
    // numbers the waiting places from the front and relies on this sorting.
    std::stable_sort(jobs.begin(), jobs.end(), in_house_order);
    return jobs;
}

void save_in_house_queue(App& app, const std::vector<InHouseJob>& jobs)
{
    (void)write_record(app, queue_path(app), in_house_queue_file_text(jobs));
}

// The queue stays locked for as long as the caller keeps the returned lock. Loading and saving do
// not lock by themselves, and the mutex is not recursive: a thread holding it must not call
// queue_in_house_jobs or take_out_of_local_queue.
std::unique_lock<std::mutex> lock_local_queue(App& app)
{
    return std::unique_lock(app.state<LocalQueueLock>().mutex);
}

void queue_in_house_jobs(App& app, const std::vector<InHouseJob>& jobs)
{
    if (jobs.empty()) {
        return;
    }
    bool added = false;
    {
        // Held from load to save; otherwise two threads could load the same list and the later
        // save would drop the other's change.
        auto lock = lock_local_queue(app);
        std::vector<InHouseJob> queue = load_in_house_queue(app);
        for (const auto& job : jobs) {
            // Compares with the growing queue, so a folder given twice in one batch is added once.
            // An entry already queued keeps its own priority and time.
            bool queued = std::any_of(queue.begin(), queue.end(), [&job](const InHouseJob& entry) {
                return entry.raw_folder == job.raw_folder;
            });
            if (!queued) {
                queue.push_back(job);
                added = true;
            }
        }
        save_in_house_queue(app, queue);
    }
    // The job list shows the local queue's entries, so the page hears of the new ones now.
    if (added) {
        jobs::emit_jobs_update(app);
    }
}

void take_out_of_local_queue(App& app, std::string_view raw_folder)
{
    {
        auto lock = lock_local_queue(app);
        std::vector<InHouseJob> queue = load_in_house_queue(app);
        auto left = std::erase_if(
            queue, [raw_folder](const InHouseJob& job) { return job.raw_folder == raw_folder; });
        // Nothing matched, so the file is not rewritten and no update is sent.
        if (left == 0) {
            return;
        }
        save_in_house_queue(app, queue);
    }
    // Sent after the lock's scope ends, so that work set off by the update can take the lock.
    jobs::emit_jobs_update(app);
}

util::Result<InHouseQueued> read_in_house_queued(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "a queued job"));
    InHouseQueued entry;
    // The service's keys are in snake case, unlike the camel case of the local file, so the two
    // readers cannot stand in for each other.
    entry.job_id = PALOMEX_TRY(util::get_string(value, "job_id"));
    entry.booking_id = PALOMEX_TRY(util::get_optional_string(value, "booking_id"));
    entry.collection = PALOMEX_TRY(util::get_string(value, "collection"));
    entry.shoot = PALOMEX_TRY(util::get_string(value, "shoot"));
    entry.raw_path = PALOMEX_TRY(util::get_string(value, "raw_path"));
    entry.categories = PALOMEX_TRY(read_texts(value, "categories"));
    entry.status = PALOMEX_TRY(read_entry_status(value));
    entry.caption = PALOMEX_TRY(util::get_optional_string(value, "caption"));
    entry.priority = PALOMEX_TRY(read_priority(value));
    entry.queued_at = PALOMEX_TRY(util::get_optional_string(value, "queued_at"));
    entry.progress = PALOMEX_TRY(jobs::read_progress(value));
    entry.progress_at = PALOMEX_TRY(util::get_optional_string(value, "progress_at"));
    entry.finished_at = PALOMEX_TRY(util::get_optional_string(value, "finished_at"));
    return entry;
}

} // namespace services::photo_qc
