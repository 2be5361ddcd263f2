/*
 * Plays the service's side of the sky queue on a FakeService, and reads job updates back from the
 * app's shell. keep_sky_queue builds one store from the given state, then registers a handler for
 * the list and for each step of the items named at that time. The handlers share the store through
 * a shared_ptr, which keeps it alive after keep_sky_queue returns. An ack changes what the next
 * GET lists, and a successful analyze "done" stamps the watched shoots.
 */
#include "support/fake_sky_queue.hpp"

#include "util/time.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace testing_support {

namespace {

const std::string k_sky_queue_path = "/api/desktop/sky-queue";

// Reduces an id to the form used in a step path: "ab/12_c" becomes "ab12c". The store compares ids
// in this form because a step carries only the reduced one, so two ids that reduce alike count as
// the same item.
std::string sky_path_id(std::string id)
{
    std::erase_if(id, [](char c) {
        return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    });
    return id;
}

// The queue as the service holds it while items are claimed and answered.
class SkyQueueStore {
  public:
    explicit SkyQueueStore(const util::Json& state)
        : m_mode(state.value("mode", "normal")),
          m_step_status(state.value("step_status", util::Json::object()))
    {
        // Each list is set even when the state leaves it out, so a reply names all three and ids()
        // can use at(), which throws on a missing key.
        for (const char* list : {"render", "analyze", "watch"}) {
            m_lists[list] = state.value(list, util::Json::array());
        }
    }

    FakeAnswer list()
    {
        if (m_mode == "missing") {
            return FakeAnswer::json(404, {{"error", "no sky queue"}});
        }
        if (m_mode == "broken") {
            return FakeAnswer::text(503, "the sky queue is away");
        }
        std::lock_guard lock(m_mutex);
        // A copy, so the extra item below goes into this reply only and not into the held queue.
        util::Json reply = m_lists;
        if (m_mode == "unreadable") {
            reply["render"].push_back(
                {{"item_id", "bad-1"}, {"photo_path", "a/b/c.jpg"}, {"output_folder", "a/b/Edited"}});
        }
        return FakeAnswer::json(200, reply);
    }

    FakeAnswer step(const std::string& kind, const std::string& id, const std::string& action,
                    const RecordedRequest& request)
    {
        std::string step = kind + "/" + id + "/" + action;
        // Looked up before the ack is applied, so a scripted refusal leaves the item in its list.
        // The entry is not used up: with "render/ab12/ack" at 409, a second try gets 409 as well.
        if (auto status = m_step_status.find(step); status != m_step_status.end()) {
            return FakeAnswer::json(status->get<int>(), {{"error", "scripted"}});
        }
        std::lock_guard lock(m_mutex);
        if (action == "ack") {
            const char* key = kind == "render" ? "item_id" : "booking_id";
            auto& list = m_lists[kind];
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (sky_path_id(it->value(key, "")) == id) {
                    // Erasing invalidates the iterator, so the loop has to end here. If an id is
                    // listed twice, one ack removes the first entry only.
                    list.erase(it);
                    break;
                }
            }
        }
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // is_object() rejects. The step is then still answered with 200, but nothing is stamped.
        util::Json body = util::Json::parse(request.body, nullptr, false);
        if (kind == "analyze" && action == "done" && body.is_object() && body.value("ok", false)) {
            stamp_analyzed(id);
        }
        return FakeAnswer::json(200, {{"ok", true}});
    }

    // Every id the queue names for `kind`, as it goes into a step path.
    std::vector<std::string> ids(const std::string& kind) const
    {
        std::vector<std::string> out;
        const char* key = kind == "render" ? "item_id" : "booking_id";
        // A booking that is only watched gets analyze steps too, so that its "done" has a route
        // and can stamp it.
        for (const auto& list : kind == "render" ? std::vector<std::string>{"render"}
                                                 : std::vector<std::string>{"analyze", "watch"}) {
            for (const auto& item : m_lists.at(list)) {
                out.push_back(sky_path_id(item.value(key, "")));
            }
        }
        return out;
    }

  private:
    // Takes no lock, because step already holds m_mutex and a std::mutex must not be locked twice
    // by one thread.
    void stamp_analyzed(const std::string& id)
    {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        for (auto& shoot : m_lists["watch"]) {
            if (sky_path_id(shoot.value("booking_id", "")) == id) {
                shoot["analyzed_at"] = util::format_rfc3339_utc_ms(now);
            }
        }
    }

    std::mutex m_mutex;
    std::string m_mode;
    util::Json m_step_status;
    util::Json m_lists = util::Json::object();
};

} // namespace

void keep_sky_queue(FakeService& service, const util::Json& state)
{
    auto store = std::make_shared<SkyQueueStore>(state);
    service.respond("GET", k_sky_queue_path, [store](const RecordedRequest&) { return store->list(); });
    for (const std::string kind : {"render", "analyze"}) {
        std::vector<std::string> actions = {"ack", "done"};
        if (kind == "render") {
            actions.emplace_back("preview");
        }
        // The routes come from the lists as they are at the start and do not go when an item does,
        // so a "done" sent after the ack has emptied the list is still answered.
        for (const auto& id : store->ids(kind)) {
            for (const auto& action : actions) {
                service.respond("POST", k_sky_queue_path + "/" + kind + "/" + id + "/" + action,
                                [store, kind, id, action](const RecordedRequest& r) {
                                    return store->step(kind, id, action, r);
                                });
            }
        }
    }
}

std::vector<util::Json> job_updates(TestApp& t, std::string_view id)
{
    std::vector<util::Json> out;
    for (const auto& event : t.shell.events_named("jobs:update")) {
        // Stays null when the update does not list the job, which keeps one entry per update: a
        // job followed by null shows it leaving.
        util::Json seen = nullptr;
        for (const auto& job : event.payload) {
            if (job["id"] == id) {
                seen = job;
            }
        }
        out.push_back(seen);
    }
    return out;
}

} // namespace testing_support
