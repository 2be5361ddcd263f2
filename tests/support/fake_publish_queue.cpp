/*
 * Plays the service's publish queue and its deliver endpoints from a scripted state. The jobs
 * themselves stay as given: an action only notes an id as taken off, and the list leaves such jobs
 * out. Deliveries are apart from the queue, each booking having its own run of answers. The
 * handlers share ownership of their stores, which keeps these alive after the set-up function
 * returns.
 */
#include "support/fake_publish_queue.hpp"

#include "util/url.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace testing_support {

namespace {

class PublishQueueStore {
  public:
    explicit PublishQueueStore(const util::Json& state)
        : m_mode(state.value("mode", "normal")), m_jobs(state.value("jobs", util::Json::array())),
          m_refusals(state.value("refuse", util::Json::object()))
    {
    }

    // Needs no lock, as the jobs do not change after construction.
    std::vector<std::string> ids() const
    {
        std::vector<std::string> out;
        for (const auto& job : m_jobs) {
            out.push_back(job.value("request_id", ""));
        }
        return out;
    }

    FakeAnswer list() const
    {
        if (m_mode == "missing") {
            return FakeAnswer::json(404, {{"error", "no publish queue"}});
        }
        if (m_mode == "broken") {
            return FakeAnswer::text(500, "the queue is away");
        }
        // Valid JSON with status 200, but its one job has nothing except a request_id.
        if (m_mode == "garbled") {
            return FakeAnswer::json(200, {{"jobs", {{{"request_id", "r-1"}}}}});
        }
        std::lock_guard lock(m_mutex);
        util::Json listed = util::Json::array();
        for (const auto& job : m_jobs) {
            if (!m_taken_off.contains(job.value("request_id", ""))) {
                listed.push_back(job);
            }
        }
        return FakeAnswer::json(200, {{"jobs", listed}});
    }

    FakeAnswer act(const std::string& id, const std::string& action)
    {
        // Asked first, so a refused "preview" or "done" leaves the job in the list. With "refuse"
        // as {"r-1": {"done": 409}}, "done" for r-1 answers 409 while its "ack" still answers 200.
        if (auto refusal = refused(id, action)) {
            return FakeAnswer::json(*refusal, {{"error", action + " refused"}});
        }
        if (action == "preview" || action == "done") {
            std::lock_guard lock(m_mutex);
            m_taken_off.insert(id);
        }
        return FakeAnswer::json(200, util::Json::object());
    }

  private:
    std::optional<int> refused(const std::string& id, const std::string& action) const
    {
        const util::Json* item = util::find_member(m_refusals, id);
        const util::Json* status = item ? util::find_member(*item, action) : nullptr;
        // A status that is not an integer, such as "409" in quotes, counts as no refusal.
        if (status == nullptr || !status->is_number_integer()) {
            return std::nullopt;
        }
        return status->get<int>();
    }

    std::string m_mode;
    util::Json m_jobs;
    util::Json m_refusals;
    mutable std::mutex m_mutex;
    std::set<std::string> m_taken_off;
};

// The answers of one booking's deliver endpoint, in turn.
class DeliveryAnswers {
  public:
    // Parentheses matter here: with braces the Json type can take the value as a list of one and
    // wrap the array in another.
    explicit DeliveryAnswers(const util::Json& answers) : m_answers(answers) {}

    FakeAnswer next()
    {
        std::lock_guard lock(m_mutex);
        // Has to come before the index below, since size() - 1 would wrap round for an empty list
        // and at(0) would throw.
        if (m_answers.empty()) {
            return FakeAnswer::json(404, {{"error", "not scripted"}});
        }
        // The last answer repeats: with two answers the calls get the indexes 0, 1, 1 and so on.
        const util::Json& answer = m_answers.at(std::min(m_next, m_answers.size() - 1));
        ++m_next;
        return FakeAnswer::json(answer.value("status", 200), answer.value("json", util::Json::object()));
    }

  private:
    std::mutex m_mutex;
    util::Json m_answers;
    std::size_t m_next = 0;
};

} // namespace

void keep_publish_queue(FakeService& fake, const util::Json& state)
{
    auto store = std::make_shared<PublishQueueStore>(state);
    const std::string queue = "/api/desktop/publish-queue";
    fake.respond("GET", queue, [store](const RecordedRequest&) { return store->list(); });
    for (const auto& id : store->ids()) {
        for (const char* action : {"ack", "hold", "preview", "done", "delivered"}) {
            // Only the path holds the encoded id; the handler keeps the plain one, which is what
            // the jobs and the refusals are keyed by.
            std::string path = queue + "/" + util::url::path_segment(id) + "/" + action;
            fake.respond("POST", path, [store, id, action = std::string(action)](const RecordedRequest&) {
                return store->act(id, action);
            });
        }
    }
    // Kept in a variable because items() only refers to the object, and a temporary would be gone
    // before the loop ran.
    const util::Json deliveries = state.value("deliveries", util::Json::object());
    for (const auto& [booking, answers] : deliveries.items()) {
        auto turns = std::make_shared<DeliveryAnswers>(answers);
        fake.respond("POST", "/api/desktop/bookings/" + booking + "/deliver",
                     [turns](const RecordedRequest&) { return turns->next(); });
    }
}

} // namespace testing_support
