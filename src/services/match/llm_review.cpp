/*
 * Matches scanned photos to bookings in local passes first, then sends the service one question
 * about the photos they leave. The question keeps its sorted photos, clusters and projects beside
 * the JSON body, because the reply names only ids and Placer resolves them through that same
 * question. Placement has a fixed order: the reply's assignments, then time overlap for clusters
 * still free, then whatever remains becomes unmatched. A failed call or unreadable reply returns
 * an error before any cluster is placed.
 */
#include "services/match/llm_review.hpp"

#include "services/app/config_store.hpp"
#include "services/service/service_call.hpp"
#include "util/file.hpp"
#include "util/local_time.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <unordered_map>

namespace services::llm_review {

namespace bm = booking_matcher;

namespace {

// Differences of two instants cannot overflow in this.
__extension__ typedef __int128 Wide;

// Indexed directly by the weekday of the local date, so Sunday must be 0.
constexpr const char* k_weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Months count from 1, so time_label subtracts 1 before indexing.
constexpr const char* k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A failed check returns its error at once, and read_match_reply passes it on, so one malformed
// assignment rejects the whole reply.
util::Result<MatchAssignment> read_assignment(const util::Json& item)
{
    PALOMEX_TRY_STATUS(util::expect_object(item, "an assignment object"));
    MatchAssignment a;
    a.project_id = PALOMEX_TRY(util::get_string(item, "projectId"));
    a.cluster_ids = PALOMEX_TRY(util::get_text_list(item, "clusterIds"));
    return a;
}

util::Json project_json(const Project& project, const bm::ShootVisits& visits)
{
    util::Json blocks = util::Json::array();
    for (const MatchBooking* v : visits) {
        // An en dash between the two labels.
        blocks.push_back(time_label(v->start_ms) + "\u2013" + time_label(v->end_ms));
    }
    // Needs a non-empty shoot with its earliest visit in front. Address and client name come from
    // that visit alone, while the time blocks cover all the visits.
    const MatchBooking& earliest = *visits.front();
    return util::Json{{"id", project.id},
                      {"address", earliest.address},
                      {"clientName", earliest.client_name},
                      {"timeBlocks", std::move(blocks)}};
}

// Places clusters into the outcome at most once each, with m_taken as the shared record between
// the passes. Both the question and the outcome are held by reference and must outlive the placer.
class Placer {
  public:
    Placer(const ServiceQuestion& question, MatchOutcome& outcome)
        : m_question(question), m_outcome(outcome), m_taken(question.clusters.size(), 0)
    {
        for (std::size_t i = 0; i < question.clusters.size(); ++i) {
            m_cluster_index.emplace(question.clusters[i].id, i);
        }
        for (std::size_t i = 0; i < question.projects.size(); ++i) {
            m_project_index.emplace(question.projects[i].id, i);
            // A visit id that turns up under two projects stays with the first one.
            for (const auto& visit : question.projects[i].visit_ids) {
                m_project_of_visit.try_emplace(visit, i);
            }
        }
    }

    void apply(const MatchAssignment& assignment)
    {
        // An unknown project id drops the assignment; its clusters stay free for the overlap pass.
        auto project = m_project_index.find(assignment.project_id);
        if (project == m_project_index.end()) {
            return;
        }
        for (const auto& id : assignment.cluster_ids) {
            auto cluster = m_cluster_index.find(id);
            // A cluster named again (in another assignment or twice in one) stays where it
            // went first; placing it again would copy and count its photos twice.
            if (cluster != m_cluster_index.end() && !m_taken[cluster->second]) {
                take(cluster->second, project->second);
            }
        }
    }

    // Gives each free cluster to the visit sharing the most time with it, both ends included: a
    // visit from 1000 to 2000 and a cluster from 1500 to 2600 overlap by 2000 - 1500 + 1 = 501. On
    // a tie the visit earlier in `bookings` wins, because a later one must be strictly better.
    void place_by_overlap(const std::vector<MatchBooking>& bookings)
    {
        for (std::size_t c = 0; c < m_question.clusters.size(); ++c) {
            if (m_taken[c]) {
                continue;
            }
            const auto& cluster = m_question.clusters[c];
            const MatchBooking* best = nullptr;
            Wide best_overlap = 0;
            for (const auto& visit : bookings) {
                // Touching counts: a visit ending at the cluster's first photo overlaps by 1.
                Wide overlap = Wide{std::min(visit.end_ms, cluster.last_ms)} -
                               std::max(visit.start_ms, cluster.first_ms) + 1;
                if (overlap >= 1 && (best == nullptr || overlap > best_overlap)) {
                    best = &visit;
                    best_overlap = overlap;
                }
            }
            if (best == nullptr) {
                continue;
            }
            // The visit only selects the project; take() decides which booking of that project
            // receives the photos.
            auto project = m_project_of_visit.find(best->id);
            if (project != m_project_of_visit.end()) {
                take(c, project->second);
            }
        }
    }

    // Must run after both placement passes, or photos they would still place would be listed as
    // unmatched too. The photos come out in time order, as the question holds them.
    void collect_unmatched()
    {
        for (std::size_t c = 0; c < m_question.clusters.size(); ++c) {
            if (!m_taken[c]) {
                for (std::size_t i : m_question.clusters[c].photos) {
                    m_outcome.unmatched.push_back(m_question.photos[i]);
                }
            }
        }
    }

  private:
    const ServiceQuestion& m_question;
    MatchOutcome& m_outcome;
    // One flag per cluster, by its index in the question; 1 once the cluster is placed.
    std::vector<char> m_taken;
    std::unordered_map<std::string, std::size_t> m_cluster_index;
    std::unordered_map<std::string, std::size_t> m_project_index;
    std::unordered_map<std::string, std::size_t> m_project_of_visit;

    // Files the photos under the project's first visit, so a shoot of several visits gathers them
    // at its earliest booking, even when a later visit gave the overlap. The project must have at
    // least one visit.
    void take(std::size_t cluster, std::size_t project)
    {
        m_taken[cluster] = 1;
        auto& list = m_outcome.assigned[m_question.projects[project].visit_ids.front()];
        for (std::size_t i : m_question.clusters[cluster].photos) {
            list.push_back(m_question.photos[i]);
        }
    }
};

} // namespace

std::string time_label(std::int64_t ms)
{
    auto t = util::to_local_date_time(ms);
    if (!t) {
        return "Unknown";
    }
    // Hours 0 and 12 both show as 12: 0 becomes 12 AM, 12 becomes 12 PM and 14 becomes 2 PM.
    unsigned hour12 = t->hour % 12 == 0 ? 12 : t->hour % 12;
    return fmt::format("{}, {} {} {}:{:02} {}", k_weekdays[t->weekday], k_months[t->month - 1], t->day,
                       hour12, t->minute, t->hour < 12 ? "AM" : "PM");
}

LocalMatch match_locally(const std::vector<ScannedPhoto>& photos, const std::vector<MatchBooking>& bookings)
{
    LocalMatch out;
    // Entries are made up front so that bookings without photos appear in the result as well, even
    // when there are no photos at all.
    for (const auto& booking : bookings) {
        out.assigned.try_emplace(booking.id);
    }
    if (photos.empty()) {
        return out;
    }
    MatchOutcome by_day = bm::match_by_day(photos, bookings);
    bm::append_assignments(out.assigned, by_day.assigned);
    auto locations = bm::shoot_locations(bookings);
    // GPS sees only what the day matcher left, so it cannot place a photo a second time.
    auto attached = bm::attach_by_gps(by_day.unmatched, locations);
    bm::append_assignments(out.assigned, attached.added);
    // Runs after both merges, so that it works on the photos placed by either pass.
    bm::move_stray_runs(out.assigned, locations);
    out.remaining = std::move(attached.remaining);
    return out;
}

ServiceQuestion build_question(const std::vector<ScannedPhoto>& remaining,
                               const std::vector<MatchBooking>& bookings)
{
    ServiceQuestion q;
    q.photos = remaining;
    // Clusters store indices into this order, so it must not change after they are built. Equal
    // times keep their input order.
    std::stable_sort(q.photos.begin(), q.photos.end(), [](const ScannedPhoto& a, const ScannedPhoto& b) {
        return a.captured_ms < b.captured_ms;
    });
    for (std::size_t i = 0; i < q.photos.size(); ++i) {
        std::int64_t t = q.photos[i].captured_ms;
        // The pause is measured from the previous photo, not from the cluster's first, so a steady
        // run may last far longer than one pause. Photos at minutes 0, 4, 8 and 13 give c0 with
        // three photos and c1 with the last, as 13 - 8 reaches 5.
        if (q.clusters.empty() || Wide{t} - q.clusters.back().last_ms >= bm::k_pause_ms) {
            q.clusters.push_back(ServiceCluster{fmt::format("c{}", q.clusters.size()), {}, t, t});
        }
        q.clusters.back().photos.push_back(i);
        q.clusters.back().last_ms = t;
    }
    util::Json clusters = util::Json::array();
    for (const auto& c : q.clusters) {
        clusters.push_back(util::Json{{"id", c.id},
                                      {"count", c.photos.size()},
                                      {"firstTime", time_label(c.first_ms)},
                                      {"lastTime", time_label(c.last_ms)}});
    }
    util::Json projects = util::Json::array();
    for (const auto& visits : bm::group_into_shoots(bookings)) {
        Project project{fmt::format("p{}", q.projects.size()), {}};
        for (const MatchBooking* v : visits) {
            project.visit_ids.push_back(v->id);
        }
        // The JSON is made before the project is moved into the question, since it reads the
        // project's id.
        projects.push_back(project_json(project, visits));
        q.projects.push_back(std::move(project));
    }
    q.body = util::Json{{"clusters", std::move(clusters)}, {"projects", std::move(projects)}};
    return q;
}

util::Result<std::vector<MatchAssignment>> read_match_reply(std::string_view body)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(body));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "the match reply object"));
    const util::Json* assignments = PALOMEX_TRY(util::get_array(reply, "assignments"));
    // May be absent or null, but otherwise must be a list of text. Its content is not used: the
    // clusters left over are worked out from what was actually placed.
    if (const util::Json* unassigned = util::find_member(reply, "unassigned");
        unassigned && !unassigned->is_null()) {
        PALOMEX_TRY(util::get_text_list(reply, "unassigned"));
    }
    std::vector<MatchAssignment> out;
    for (const auto& item : *assignments) {
        out.push_back(PALOMEX_TRY(read_assignment(item)));
    }
    return out;
}

void apply_reply(const ServiceQuestion& question, const std::vector<MatchAssignment>& assignments,
                 const std::vector<MatchBooking>& bookings, MatchOutcome& outcome)
{
    Placer placer(question, outcome);
    for (const auto& assignment : assignments) {
        placer.apply(assignment);
    }
    // Comes after the whole reply, so that the service's choice wins over a guess from the clock.
    placer.place_by_overlap(bookings);
    placer.collect_unmatched();
}

service::CallResult<MatchOutcome> match_clusters(App& app, const std::vector<ScannedPhoto>& photos,
                                                 const std::vector<MatchBooking>& bookings,
                                                 std::chrono::milliseconds timeout)
{
    LocalMatch local = match_locally(photos, bookings);
    // Starts from the local result, which already has an entry for every booking, as apply_reply
    // requires.
    MatchOutcome outcome{std::move(local.assigned), {}};
    if (local.remaining.empty()) {
        return outcome;
    }
    ServiceQuestion question = build_question(local.remaining, bookings);
    service::Call call;
    call.method = "POST";
    call.path = "/api/ve-zedovi/match";
    call.body = question.body;
    call.timeout = timeout;
    call.api_key = config_store::api_key(app);
    auto reply = service::send(app, call);
    if (!reply) {
        const auto& error = reply.error();
        // A failure status whose body could not be read reports the status with no body.
        if (error.stage == util::http::Stage::read && !service::is_success(error.status)) {
            return service::fail(service::status_failure(error.status),
                                 fmt::format("API error {}: ", error.status), error.status);
        }
        return service::transport_failure(error);
    }
    // Done before the status check, because the text goes into the error message as well as to the
    // JSON reader.
    std::string body = util::to_valid_utf8(reply->body);
    if (!service::is_success(reply->status)) {
        return service::fail(service::status_failure(reply->status),
                             fmt::format("API error {}: {}", reply->status, body), reply->status);
    }
    auto assignments = read_match_reply(body);
    if (!assignments) {
        return service::parse_failure(assignments.error());
    }
    apply_reply(question, *assignments, bookings, outcome);
    return outcome;
}

} // namespace services::llm_review
