/*
 * Plays the service's in-house queue from a scripted state held in memory. The handlers share one
 * store, which lives as long as they do: listing reads its jobs, enqueueing appends to them and
 * the actions move a job between its statuses. Action paths are registered per job, for the
 * starting jobs first and for each new job while its enqueue request is being answered. Jobs are
 * never removed, so finished ones stay in the list.
 */
#include "support/fake_in_house_queue.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

namespace {

constexpr const char* k_in_house_path = "/api/desktop/in-house-queue";
constexpr const char* k_in_house_actions[] = {"ack", "progress", "release", "done"};

class InHouseQueueStore {
  public:
    explicit InHouseQueueStore(const util::Json& state)
        : m_jobs(state.value("jobs", util::Json::array())), m_mode(state.value("mode", "normal")),
          m_ack_refused(path_ids(state, "ack_refused")), m_broken{
                                                             {"ack", path_ids(state, "ack_broken")},
                                                             {"done", path_ids(state, "done_broken")},
                                                             {"release", path_ids(state, "release_broken")}}
    {
    }

    // Only the list and the enqueue ask this. The actions go by their own sets of ids, so they
    // still work in the modes "missing" and "broken".
    std::optional<FakeAnswer> refusal() const
    {
        if (m_mode == "missing") {
            return FakeAnswer::json(404, {{"error", "no in-house queue for this account"}});
        }
        if (m_mode == "broken") {
            return FakeAnswer::text(500, "the queue is away");
        }
        return std::nullopt;
    }

    FakeAnswer list() const
    {
        if (auto refused = refusal()) {
            return *refused;
        }
        std::lock_guard lock(m_mutex);
        return FakeAnswer::json(200, {{"jobs", m_jobs}});
    }

    // Answers the new jobs' path ids, so that their actions can be answered too.
    std::vector<std::string> add(const RecordedRequest& r, FakeAnswer& answer)
    {
        if (auto refused = refusal()) {
            answer = *refused;
            return {};
        }
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // is no object and so ends in the 422 below.
        util::Json body = util::Json::parse(r.body, nullptr, false);
        const util::Json* items = body.is_object() ? util::find_member(body, "jobs") : nullptr;
        if (items == nullptr || !items->is_array()) {
            answer = FakeAnswer::text(422, "jobs must be a list");
            return {};
        }
        std::vector<std::string> ids;
        std::lock_guard lock(m_mutex);
        for (const auto& item : *items) {
            util::Json job = item;
            // An id or status sent by the client is overwritten. The count goes on over requests:
            // two shoots and then one more become "ih-1", "ih-2" and "ih-3".
            job["job_id"] = "ih-" + std::to_string(++m_created);
            job["status"] = "ready";
            ids.push_back(path_id(job["job_id"].get<std::string>()));
            m_jobs.push_back(std::move(job));
        }
        answer = FakeAnswer::json(200, {{"queued", ids.size()}});
        return ids;
    }

    FakeAnswer act(const std::string& id, const std::string& action, const RecordedRequest& r)
    {
        // Scripted failures come before the job is touched, so a refused or broken action leaves
        // its status as it was. An id in both ack sets gets the 409.
        if (action == "ack" && m_ack_refused.contains(id)) {
            return FakeAnswer::json(409, {{"error", "claimed by another Mac"}});
        }
        // "progress" has no entry in the map and so cannot be scripted to fail.
        if (auto broken = m_broken.find(action); broken != m_broken.end() && broken->second.contains(id)) {
            return FakeAnswer::text(500, "could not record that");
        }
        util::Json body = r.json();
        std::lock_guard lock(m_mutex);
        for (auto& job : m_jobs) {
            // The id from the path is in its cleaned form, so the job's own id has to be cleaned
            // the same way before the two are compared.
            if (path_id(job.value("job_id", "")) != id) {
                continue;
            }
            if (action == "ack") {
                // A job without a status counts as ready. The check and the change happen under
                // one lock, so of two acks at the same time one gets the job and the other the
                // 409.
                if (job.value("status", "ready") != "ready") {
                    return FakeAnswer::json(409, {{"error", "not waiting"}});
                }
                job["status"] = "running";
                job["device_id"] = body.is_object() ? body.value("device_id", util::Json()) : util::Json();
            } else if (action == "progress" && body.is_object()) {
                // A field the body leaves out becomes null instead of keeping its earlier value. A
                // body that is no object changes nothing and is still answered with 200.
                job["caption"] = body.value("caption", util::Json());
                job["progress"] = body.value("progress", util::Json());
            } else if (action == "release") {
                // Asks for no earlier status, so a finished job can be made ready again too; its
                // device_id stays.
                job["status"] = "ready";
            } else if (action == "done") {
                // A missing "ok" or a body that is no object counts as a failure.
                job["status"] = body.is_object() && body.value("ok", false) ? "done" : "failed";
            }
            return FakeAnswer::json(200, {{"ok", true}});
        }
        return FakeAnswer::json(404, {{"error", "no such job"}});
    }

    std::vector<std::string> ids() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& job : m_jobs) {
            out.push_back(path_id(job.value("job_id", "")));
        }
        return out;
    }

  private:
    // Guards the jobs and the count. The mode and the id sets do not change after construction and
    // are read without it.
    mutable std::mutex m_mutex;
    util::Json m_jobs;
    int m_created = 0;
    std::string m_mode;
    std::set<std::string> m_ack_refused;
    std::map<std::string, std::set<std::string>> m_broken;
};

} // namespace

void keep_in_house_queue(FakeService& service, const util::Json& state)
{
    auto store = std::make_shared<InHouseQueueStore>(state);
    auto answer_actions = [&service, store](const std::string& id) {
        for (const char* action : k_in_house_actions) {
            service.respond("POST", std::string(k_in_house_path) + "/" + id + "/" + action,
                            [store, id, action = std::string(action)](const RecordedRequest& r) {
                                return store->act(id, action, r);
                            });
        }
    };
    for (const auto& id : store->ids()) {
        answer_actions(id);
    }
    service.respond("GET", k_in_house_path, [store](const RecordedRequest&) { return store->list(); });
    service.respond("POST", k_in_house_path, [store, answer_actions](const RecordedRequest& r) {
        FakeAnswer answer;
        // The store's lock is free again when add returns. The new jobs' action paths are
        // registered before the answer goes back, so a client can ack as soon as it has its reply.
        for (const auto& id : store->add(r, answer)) {
            answer_actions(id);
        }
        return answer;
    });
}

util::Json in_house_queued(const std::string& job_id, const std::string& status)
{
    return {
        {"job_id", job_id}, {"collection", "A"}, {"shoot", "A"}, {"raw_path", "/A/RAW"}, {"status", status}};
}

} // namespace testing_support
