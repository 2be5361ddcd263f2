#pragma once

#include "support/palomex_process.hpp"
#include "util/json.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Client;
}

namespace testing_support {

// Listens to the real program's event stream (its browser shell's "/events") and keeps every
// event as {"event": name, "payload": value}.
class EventListener {
  public:
    // Connects, waiting up to ten seconds.
    explicit EventListener(const PalomexProcess& palomex);
    ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    bool connected();

    // Waits until an event with the name and the payload `phase` has arrived (an empty phase
    // matches a payload without one); answers all events so far.
    std::vector<util::Json> wait_for(const std::string& name, const std::string& phase,
                                     std::chrono::milliseconds timeout);

  private:
    std::unique_ptr<httplib::Client> m_client;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
    bool m_stop = false;
    std::string m_buffer;
    std::vector<util::Json> m_events;
    std::thread m_thread;

    void listen(const std::string& token);
};

// The payloads of every "scan:complete" once the first has arrived or the time is up; each
// "scan:error" on the way is a test failure.
std::vector<util::Json> scan_completions(EventListener& events, std::chrono::milliseconds timeout);

} // namespace testing_support
