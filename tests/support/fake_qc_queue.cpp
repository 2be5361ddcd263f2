/*
 * Answers the QC queue's list and its actions out of one mutex-guarded store. keep_qc_queue builds
 * the store, then registers a GET responder for the list and two POST responders for each id found
 * in the shoots at that time. A successful "done" erases the shoot from the store, so the next GET
 * no longer shows it, while its POST routes stay registered.
 */
#include "support/fake_qc_queue.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace testing_support {

namespace {

class QcQueueStore {
  public:
    // The refused ids are cleaned by path_ids, because act compares them with an id already in its
    // path form.
    explicit QcQueueStore(const util::Json& state)
        : m_shoots(state.value("shoots", util::Json::array())), m_mode(state.value("mode", "normal")),
          m_ack_refused(path_ids(state, "ack_refused")), m_done_refused(path_ids(state, "done_refused"))
    {
    }

    FakeAnswer list() const
    {
        if (m_mode == "missing") {
            return FakeAnswer::json(404, {{"error", "no QC queue for this account"}});
        }
        if (m_mode == "broken") {
            return FakeAnswer::text(500, "the queue is away");
        }
        if (m_mode == "garbled") {
            return FakeAnswer::json(200, {{"queue", util::Json::array()}});
        }
        std::lock_guard lock(m_mutex);
        return FakeAnswer::json(200, {{"shoots", m_shoots}});
    }

    // The refusals come first, so a refused "done" leaves the shoot on the list. The mode is not
    // consulted here: a "broken" queue still takes actions.
    FakeAnswer act(const std::string& id, const std::string& action, const RecordedRequest& request)
    {
        if (action == "ack" && m_ack_refused.contains(id)) {
            return FakeAnswer::json(409, {{"error", "claimed by another Mac"}});
        }
        if (action == "done" && m_done_refused.contains(id)) {
            return FakeAnswer::text(500, "could not record that");
        }
        util::Json body = request.json();
        // A "done" whose "ok" is false or absent also answers 200 but keeps the shoot queued.
        if (action == "done" && body.is_object() && body.value("ok", false)) {
            std::lock_guard lock(m_mutex);
            auto& shoots = m_shoots.get_ref<util::Json::array_t&>();
            std::erase_if(shoots, [&id](const util::Json& shoot) { return ids_of(shoot).contains(id); });
        }
        return FakeAnswer::json(200, {{"ok", true}});
    }

    // Every path id an entry may be named by.
    static std::set<std::string> ids_of(const util::Json& shoot)
    {
        // A shoot with booking_id "b_1" and delivery_id "d-2" gives {"b1", "d-2"}, so a "done"
        // under either id removes it.
        std::set<std::string> ids;
        for (const char* key : {"booking_id", "delivery_id"}) {
            if (shoot.contains(key) && shoot.at(key).is_string()) {
                ids.insert(path_id(shoot.at(key).get<std::string>()));
            }
        }
        return ids;
    }

    std::set<std::string> all_ids() const
    {
        std::lock_guard lock(m_mutex);
        std::set<std::string> ids;
        for (const auto& shoot : m_shoots) {
            ids.merge(ids_of(shoot));
        }
        return ids;
    }

  private:
    mutable std::mutex m_mutex;
    util::Json m_shoots;
    std::string m_mode;
    std::set<std::string> m_ack_refused;
    std::set<std::string> m_done_refused;
};

} // namespace

void keep_qc_queue(FakeService& service, const util::Json& state)
{
    // The responders share ownership of the store, which therefore outlives this call.
    auto store = std::make_shared<QcQueueStore>(state);
    service.respond("GET", "/api/desktop/qc-queue",
                    [store](const RecordedRequest&) { return store->list(); });
    for (const auto& id : store->all_ids()) {
        for (const char* action : {"ack", "done"}) {
            service.respond("POST", "/api/desktop/qc-queue/" + id + "/" + action,
                            [store, id, action = std::string(action)](const RecordedRequest& r) {
                                return store->act(id, action, r);
                            });
        }
    }
}

} // namespace testing_support
