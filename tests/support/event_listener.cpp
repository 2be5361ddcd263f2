/*
 * Reads the program's event stream on a thread of its own and lets tests wait for what has come
 * in. One long request feeds bytes into a buffer, whole events are cut from it and the waiters are
 * woken; tests get copies of the list under the same mutex. The destructor sets the stop flag,
 * closes the connection and joins the thread, in that order.
 */
#include "support/event_listener.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

namespace testing_support {

// The thread uses the mutex, the condition and the buffer from its start, so m_thread must stay
// the last member declared.
EventListener::EventListener(const PalomexProcess& palomex)
    : m_client(std::make_unique<httplib::Client>("127.0.0.1", palomex.port())),
      m_thread([this, token = palomex.token()] { listen(token); })
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_connected; });
}

EventListener::~EventListener()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // Closes the connection under the waiting read, so the listener ends at once.
    m_client->stop();
    m_thread.join();
}

bool EventListener::connected()
{
    std::lock_guard lock(m_mutex);
    return m_connected;
}

std::vector<util::Json> EventListener::wait_for(const std::string& name, const std::string& phase,
                                                std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // Events kept before the call count too. A time-out is not reported: the caller gets the list
    // either way.
    m_changed.wait_for(lock, timeout, [&] {
        for (const auto& e : m_events) {
            if (e["event"] == name && e["payload"].value("phase", "") == phase) {
                return true;
            }
        }
        return false;
    });
    return m_events;
}

void EventListener::listen(const std::string& token)
{
    // Longer than the shell's keep-alive: a quiet stretch of the program (a slow scene sort)
    // must not end the stream and lose the events after it.
    m_client->set_read_timeout(std::chrono::seconds(60));
    m_client->Get(
        "/events?token=" + token,
        [this](const httplib::Response&) {
            std::lock_guard lock(m_mutex);
            m_connected = true;
            m_changed.notify_all();
            return true;
        },
        [this](const char* data, size_t n) {
            std::lock_guard lock(m_mutex);
            m_buffer.append(data, n);
            // A read may end inside an event or bring several. "data: 1\n\ndata: 2" gives the
            // event 1 and leaves "data: 2" in the buffer until its blank line comes. Blocks that
            // do not start with "data: " are dropped.
            for (auto end = m_buffer.find("\n\n"); end != std::string::npos; end = m_buffer.find("\n\n")) {
                std::string chunk = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 2);
                if (chunk.starts_with("data: ")) {
                    m_events.push_back(util::Json::parse(chunk.substr(6)));
                }
            }
            m_changed.notify_all();
            return !m_stop;
        });
}

std::vector<util::Json> scan_completions(EventListener& events, std::chrono::milliseconds timeout)
{
    std::vector<util::Json> completed;
    // A "scan:error" does not end the wait; it is noticed only once the wait is over.
    for (const auto& e : events.wait_for("scan:complete", "", timeout)) {
        EXPECT_NE(e["event"], "scan:error") << e;
        if (e["event"] == "scan:complete") {
            completed.push_back(e["payload"]);
        }
    }
    return completed;
}

} // namespace testing_support
