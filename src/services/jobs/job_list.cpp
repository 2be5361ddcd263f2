#include "services/jobs/job_list.hpp"

#include "services/app/app.hpp"
#include "services/jobs/automation_holder.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace services::jobs {

namespace {

// A running job is shown as fresh while its last word is younger than this many seconds.
constexpr std::int64_t k_fresh_seconds = 121;

// The booking id and shoot of entries already in the list, for telling whether an entry of a
// later source describes the same work.
struct Seen {
    std::vector<std::pair<std::optional<std::string>, std::string>> entries;

    void add(const Job& job) { entries.emplace_back(job.booking_id, job.shoot); }

    bool matches(const std::optional<std::string>& booking_id, const std::string& shoot) const
    {
        return std::any_of(entries.begin(), entries.end(), [&](const auto& seen) {
            return (booking_id && seen.first && *booking_id == *seen.first) || seen.second == shoot;
        });
    }

    bool has_shoot(const std::string& shoot) const
    {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& seen) { return seen.second == shoot; });
    }
};

Seen collect(const std::vector<Job>& list, bool (*keep)(const Job&))
{
    Seen seen;
    for (const auto& job : list) {
        if (keep(job)) {
            seen.add(job);
        }
    }
    return seen;
}

bool is_running(const Job& job)
{
    return job.status == JobStatus::running;
}

bool is_editing(const Job& job)
{
    return job.kind == JobKind::editing;
}

Job made_job(std::string id, std::string shoot, std::optional<std::string> booking_id, JobKind kind,
             JobStatus status)
{
    Job job;
    job.id = std::move(id);
    job.shoot = std::move(shoot);
    job.booking_id = std::move(booking_id);
    job.kind = kind;
    job.status = status;
    return job;
}

std::optional<std::string> run_summary(const QcRun& run)
{
    if (run.status == QcRunStatus::running || !run.photos) {
        return std::nullopt;
    }
    std::uint32_t n = *run.photos;
    const char* word = n == 1 ? "photo" : "photos";
    // An in-house run fuses brackets: what it counts as corrected are fused photos, not turned ones.
    if (run.in_house()) {
        if (!run.corrected || *run.corrected == 0) {
            return fmt::format("{} {} to review", n, word);
        }
        return fmt::format("{} {} to review, {} fused from brackets", n, word, *run.corrected);
    }
    if (!run.corrected || *run.corrected == 0) {
        return fmt::format("{} {}, nothing needed straightening", n, word);
    }
    if (run.reverted && *run.reverted > 0) {
        return fmt::format("{} {}, {} straightened, {} put back", n, word, *run.corrected, *run.reverted);
    }
    return fmt::format("{} {}, {} straightened", n, word, *run.corrected);
}

JobStatus run_status(QcRunStatus status)
{
    switch (status) {
    case QcRunStatus::running:
        return JobStatus::running;
    case QcRunStatus::done:
        return JobStatus::done;
    case QcRunStatus::failed:
        return JobStatus::failed;
    }
    return JobStatus::failed;
}

Job run_job(const QcRun& run)
{
    Job job = made_job(run.id, run.shoot, run.booking_id,
                       run.in_house() ? JobKind::editing : JobKind::straightening, run_status(run.status));
    job.collection = run.collection;
    job.started_at = run.started_at;
    job.finished_at = run.finished_at;
    job.progress = run.progress;
    job.error = run.error;
    job.folder = run.folder;
    job.log_path = run.log_path;
    job.caption = run.caption ? run.caption : run.last_line;
    job.summary = run_summary(run);
    job.retryable = run.status == QcRunStatus::failed && !run.dry_run;
    return job;
}

bool is_fresh(const std::optional<std::string>& progress_at, std::int64_t now_ms)
{
    if (!progress_at) {
        return true;
    }
    auto at = util::parse_rfc3339_ms(*progress_at);
    return !at || (now_ms - *at) / 1000 < k_fresh_seconds;
}

JobStatus mirror_status(InHouseMirrorEntry::State state)
{
    switch (state) {
    case InHouseMirrorEntry::State::running:
        return JobStatus::running;
    case InHouseMirrorEntry::State::done:
        return JobStatus::done;
    case InHouseMirrorEntry::State::waiting:
        return JobStatus::waiting;
    }
    return JobStatus::waiting;
}

// The places of the work waiting for an editing run, in the order the runner takes it: the
// head of this Mac's queue or the service's first offered entry, whichever goes first. Every
// waiting entry holds its place, also one not shown while other work of its shoot runs, so
// that the places of the others do not move as that work starts and ends.
struct QueuePlaces {
    // By index in the local queue.
    std::vector<std::uint64_t> local;
    // By index in the mirror; none for an entry that waits for no turn.
    std::vector<std::optional<std::uint64_t>> service;
};

QueuePlaces queue_places(const std::vector<photo_qc::InHouseJob>& local,
                         const std::vector<InHouseMirrorEntry>& mirror)
{
    QueuePlaces places{std::vector<std::uint64_t>(local.size()),
                       std::vector<std::optional<std::uint64_t>>(mirror.size())};
    std::vector<std::size_t> offered;
    for (std::size_t n = 0; n < mirror.size(); ++n) {
        if (mirror[n].state == InHouseMirrorEntry::State::waiting && mirror[n].offered) {
            offered.push_back(n);
        }
    }
    std::uint64_t place = 0;
    std::size_t next_local = 0;
    std::size_t next_offered = 0;
    while (next_local < local.size() || next_offered < offered.size()) {
        bool service_next = false;
        if (next_offered < offered.size()) {
            const auto& entry = mirror[offered[next_offered]];
            service_next = next_local == local.size() ||
                           photo_qc::service_turn_first(local[next_local], entry.priority, entry.queued_at);
        }
        if (service_next) {
            places.service[offered[next_offered++]] = ++place;
        } else {
            places.local[next_local++] = ++place;
        }
    }
    return places;
}

void add_mirror_entries(const JobListSources& sources, std::int64_t now_ms, const Seen& running,
                        const std::set<std::string>& local_shoots, const Seen& editing,
                        const std::vector<std::optional<std::uint64_t>>& places, std::vector<Job>& list)
{
    const auto& holder = sources.holder_name;
    for (std::size_t n = 0; n < sources.mirror.size(); ++n) {
        const auto& entry = sources.mirror[n];
        // An entry the service no longer offers is no work waiting: a failed one is shown by
        // the run that failed, which can be tried again.
        bool not_offered = entry.state == InHouseMirrorEntry::State::waiting && !entry.offered;
        if (not_offered || running.matches(entry.booking_id, entry.shoot) ||
            local_shoots.contains(entry.shoot) ||
            (entry.state == InHouseMirrorEntry::State::done &&
             editing.matches(entry.booking_id, entry.shoot))) {
            continue;
        }
        Job job = made_job("in-house-" + entry.job_id, entry.shoot, entry.booking_id, JobKind::editing,
                           mirror_status(entry.state));
        if (!entry.collection.empty()) {
            job.collection = entry.collection;
        }
        switch (entry.state) {
        case InHouseMirrorEntry::State::waiting:
            job.queue_place = places[n];
            if (holder) {
                job.caption = fmt::format("Waiting for {}", *holder);
            }
            break;
        case InHouseMirrorEntry::State::running:
            if (is_fresh(entry.progress_at, now_ms)) {
                job.progress = entry.progress;
                job.caption = entry.caption && !entry.caption->empty() ? *entry.caption
                              : holder                                 ? fmt::format("Editing on {}", *holder)
                                       : std::string("Editing on another computer");
            } else {
                job.caption = holder ? fmt::format("No word from {} recently", *holder)
                                     : std::string("No word from the other computer recently");
            }
            break;
        case InHouseMirrorEntry::State::done:
            job.finished_at = entry.finished_at;
            break;
        }
        list.push_back(std::move(job));
    }
}

// "{n} {category}{s} with {who}" for each routed category of the record still to be done. Once
// auto-enhancement failed to start, its categories wait for nothing: the failed job says so.
std::vector<std::string> routed_texts(const routes::RoutesManifest& record, bool autoenhance_failed)
{
    std::vector<std::string> texts;
    for (Category c : k_categories) {
        std::string name(category_name(c));
        auto count = static_cast<std::size_t>(
            std::count_if(record.categories.begin(), record.categories.end(),
                          [&name](const auto& entry) { return entry.second == name; }));
        const routes::Route& route = record.routes[c];
        if (count == 0 || record.done.contains(name) || route.kind == routes::Route::Kind::here ||
            (autoenhance_failed && route.kind == routes::Route::Kind::autoenhance)) {
            continue;
        }
        std::string who = "AutoEnhance";
        if (route.kind == routes::Route::Kind::editor) {
            auto editor = record.editor_names.find(route.editor_id);
            who = editor != record.editor_names.end() ? editor->second : std::string("an editor");
        }
        texts.push_back(fmt::format("{} {}{} with {}", count, name, count == 1 ? "" : "s", who));
    }
    return texts;
}

std::vector<Job> routed_entries(const std::vector<Job>& list, const RecordReader& read_record)
{
    std::set<std::string> enhance_failed;
    for (const auto& job : list) {
        if (job.status == JobStatus::failed && job.booking_id &&
            job.id == autoenhance_job_id(*job.booking_id)) {
            enhance_failed.insert(*job.booking_id);
        }
    }
    std::vector<Job> routed;
    std::set<std::string> folders;
    for (const auto& job : list) {
        if (job.kind != JobKind::import || !job.folder || !folders.insert(*job.folder).second) {
            continue;
        }
        auto record = read_record(fs::path(*job.folder));
        if (!record) {
            continue;
        }
        auto texts = routed_texts(*record, job.booking_id && enhance_failed.contains(*job.booking_id));
        if (texts.empty()) {
            continue;
        }
        Job entry = made_job("routed-" + *job.folder, job.shoot, job.booking_id, JobKind::editing,
                             JobStatus::waiting);
        if (!record->collection.empty()) {
            entry.collection = record->collection;
        }
        std::string caption;
        for (const auto& text : texts) {
            caption += caption.empty() ? text : ", " + text;
        }
        entry.caption = std::move(caption);
        entry.folder = *job.folder;
        routed.push_back(std::move(entry));
    }
    return routed;
}

int status_rank(JobStatus status)
{
    switch (status) {
    case JobStatus::running:
        return 0;
    case JobStatus::waiting:
        return 1;
    case JobStatus::failed:
        return 2;
    case JobStatus::done:
        return 3;
    }
    return 3;
}

// Present before absent, the greater text first; none when they are equal.
std::optional<bool> newer_first(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    if (a == b) {
        return std::nullopt;
    }
    if (!a || !b) {
        return a.has_value();
    }
    return *a > *b;
}

bool shown_before(const Job& a, const Job& b)
{
    if (status_rank(a.status) != status_rank(b.status)) {
        return status_rank(a.status) < status_rank(b.status);
    }
    if (auto by_start = newer_first(a.started_at, b.started_at)) {
        return *by_start;
    }
    return newer_first(a.finished_at, b.finished_at).value_or(false);
}

// The routing records the list has read, kept with the identity of the file they came from. A
// record is written through a new file renamed over the old one, and any other change moves
// its times or size, so a file whose identity is unchanged still holds the record read before.
class RecordCache {
  public:
    std::optional<routes::RoutesManifest> read(const fs::path& folder)
    {
        fs::path path = folder / routes::k_routing_record_name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return std::nullopt;
        }
        FileIdentity identity{info.st_dev,         info.st_ino,          info.st_size,
                              info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                              info.st_ctim.tv_nsec};
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_entries.find(path); it != m_entries.end() && it->second.identity == identity) {
                return it->second.record;
            }
        }
        auto record = routes::read_routing_record(folder);
        std::lock_guard lock(m_mutex);
        if (m_entries.size() >= k_max_entries) {
            m_entries.clear();
        }
        m_entries[path] = {identity, record};
        return record;
    }

  private:
    struct FileIdentity {
        dev_t device;
        ino_t inode;
        off_t size;
        time_t mtime;
        long mtime_ns;
        time_t ctime;
        long ctime_ns;
        bool operator==(const FileIdentity&) const = default;
    };
    struct Entry {
        FileIdentity identity;
        std::optional<routes::RoutesManifest> record;
    };
    static constexpr std::size_t k_max_entries = 4096;

    std::mutex m_mutex;
    std::map<fs::path, Entry> m_entries;
};

} // namespace

std::vector<Job> assemble_job_list(const JobListSources& sources, std::int64_t now_ms,
                                   const RecordReader& read_record)
{
    std::vector<Job> list = sources.stored;
    for (const auto& run : sources.runs) {
        list.push_back(run_job(run));
    }
    Seen running = collect(list, is_running);

    std::set<std::string> local_shoots;
    QueuePlaces places = queue_places(sources.local_queue, sources.mirror);
    for (std::size_t n = 0; n < sources.local_queue.size(); ++n) {
        const auto& entry = sources.local_queue[n];
        if (running.has_shoot(entry.shoot)) {
            continue;
        }
        Job job = made_job(fmt::format("in-house-{}-{}", n, entry.raw_folder), entry.shoot, entry.booking_id,
                           JobKind::editing, JobStatus::waiting);
        job.collection = entry.collection;
        job.folder = entry.raw_folder;
        job.queue_place = places.local[n];
        local_shoots.insert(entry.shoot);
        list.push_back(std::move(job));
    }
    Seen editing = collect(list, is_editing);

    add_mirror_entries(sources, now_ms, running, local_shoots, editing, places.service, list);

    for (const auto& shoot : sources.waiting) {
        if (running.matches(shoot.booking_id, shoot.name)) {
            continue;
        }
        list.push_back(made_job("waiting-" + shoot.booking_id.value_or(shoot.name), shoot.name,
                                shoot.booking_id, JobKind::straightening, JobStatus::waiting));
    }

    auto routed = routed_entries(list, read_record);
    list.insert(list.end(), std::make_move_iterator(routed.begin()), std::make_move_iterator(routed.end()));
    std::stable_sort(list.begin(), list.end(), shown_before);
    return list;
}

namespace {

JobListSources gather_sources(App& app)
{
    JobListSources sources;
    sources.stored = app.jobs_state().stored.snapshot();
    sources.runs = photo_qc::qc_runs_snapshot(app);
    sources.local_queue = photo_qc::load_in_house_queue(app);
    {
        // The holder cache is taken inside the mirror's lock, never the other way round.
        auto mirror = app.jobs_state().in_house.lock();
        sources.mirror = *mirror;
        sources.holder_name = automation_device::cached_other_holder(app);
    }
    sources.waiting = app.jobs_state().waiting.snapshot();
    return sources;
}

} // namespace

std::vector<Job> build_job_list(App& app)
{
    auto& records = app.state<RecordCache>();
    return assemble_job_list(gather_sources(app), app.clock().now_ms(),
                             [&records](const fs::path& folder) { return records.read(folder); });
}

bool any_job_running(App& app)
{
    return any_job_running(app, [](const Job&) { return true; });
}

bool any_job_running(App& app, const std::function<bool(const Job&)>& which)
{
    // The entries made from routing records are never running, so the shared folders they lie
    // in are not read (this is asked on the main thread, before a restart or an uninstall).
    auto list = assemble_job_list(gather_sources(app), app.clock().now_ms(),
                                  [](const fs::path&) { return std::optional<routes::RoutesManifest>(); });
    return std::any_of(list.begin(), list.end(),
                       [&which](const Job& job) { return is_running(job) && which(job); });
}

} // namespace services::jobs
