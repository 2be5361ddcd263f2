/*
 * Hands each notification either to an installed sink, called on the caller's own thread, or to a
 * queue that one detached worker drains into libnotify. The worker is started by the first post
 * and runs until the process ends. The sink and the queue have separate mutexes.
 */
#include "platform/notifications.hpp"

#include <condition_variable>
#include <deque>
#include <libnotify/notify.h>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace platform {

namespace {

std::mutex g_sink_mutex;
NotificationSink g_sink;

// One thread talks to the desktop, so that a slow notification server never holds up the
// caller.
class DesktopNotifier {
  public:
    void post(std::string title, std::string body)
    {
        std::lock_guard lock(m_mutex);
        if (!m_started) {
            m_started = true;
            std::thread([this] { loop(); }).detach();
        }
        m_queue.emplace_back(std::move(title), std::move(body));
        m_wake.notify_one();
    }

  private:
    void loop()
    {
        bool ready = notify_init("Palomex");
        while (true) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_queue.empty(); });
            // The pair is moved out before pop_front destroys the element, and the lock is
            // released before the desktop call so that post() does not wait for it.
            auto [title, body] = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            // When libnotify failed to start, entries are still taken off, or the queue would keep
            // growing.
            if (!ready) {
                continue;
            }
            NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            GError* error = nullptr;
            notify_notification_show(n, &error);
            if (error != nullptr) {
                g_error_free(error);
            }
            g_object_unref(G_OBJECT(n));
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<std::string, std::string>> m_queue;
    bool m_started = false;
};

} // namespace

void show_notification(std::string_view title, std::string_view body)
{
    {
        std::lock_guard lock(g_sink_mutex);
        // The sink runs with g_sink_mutex held, so it must not call show_notification or
        // set_notification_sink itself; in return, the old sink is no longer running once
        // set_notification_sink returns.
        if (g_sink) {
            g_sink(title, body);
            return;
        }
    }
    static DesktopNotifier* notifier = new DesktopNotifier(); // lives with the process
    notifier->post(std::string(title), std::string(body));
}

void set_notification_sink(NotificationSink sink)
{
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

} // namespace platform
