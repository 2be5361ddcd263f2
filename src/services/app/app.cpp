/*
 * Runs the application's background work and brings it to an orderly end. Short tasks go to a
 * thread pool through spawn and long loops get their own threads through start_thread, both behind
 * a wrapper that logs escaping exceptions. Loops pause in sleep_for or wait_for_work, which share
 * one mutex and condition variable with the destructor and wake_workers, so a pause ends early on
 * shutdown. quit is a separate step: it flushes settings, runs the registered stops and asks the
 * shell to exit, while threads are joined in the destructor.
 */
#include "services/app/app.hpp"

#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/records/job_records.hpp"
#include "services/records/qc_state.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>

namespace services {

// The pool size is read from m_options because options has been moved from by then; this relies on
// m_options being declared before m_pool.
App::App(platform::WindowShell& shell, platform::SecretStore& secrets, AppOptions options)
    : m_shell(shell), m_secrets(secrets), m_options(std::move(options)),
      m_app_state(std::make_unique<AppState>()), m_qc_state(std::make_unique<QcState>()),
      m_jobs_state(std::make_unique<JobsState>()),
      m_pool(std::make_unique<asio::thread_pool>(m_options.task_threads))
{
    if (m_options.clock == nullptr) {
        m_options.clock = &util::system_clock();
    }
}

App::~App()
{
    {
        std::lock_guard lock(m_stop_mutex);
        m_stopping = true;
    }
    m_stop_changed.notify_all();
    // The stop flag must be set before this, or loops waiting in sleep_for would not end and the
    // join would hang. The second pass after the pool's join collects threads that pool tasks
    // started in the meantime.
    join_threads();
    m_pool->join();
    join_threads();
}

void App::join_threads()
{
    // A thread that ends may start another (a setup begun by a loop's last pass).
    while (true) {
        std::vector<Worker> threads;
        {
            std::lock_guard lock(m_threads_mutex);
            // Takes the list out under the lock and joins without it, since a worker that calls
            // start_thread needs the same mutex to finish.
            threads.swap(m_threads);
        }
        if (threads.empty()) {
            return;
        }
        for (auto& worker : threads) {
            worker.thread.join();
        }
    }
}

bool App::sleep_for(std::chrono::milliseconds duration) const
{
    std::unique_lock lock(m_stop_mutex);
    // wait_for gives the predicate's value, hence the negation: true after the full wait, false
    // when stopping. A wake_workers call notifies here too, but the predicate stays false and the
    // sleep goes on.
    return !m_stop_changed.wait_for(lock, duration, [this] { return m_stopping; });
}

void App::wake_workers()
{
    {
        std::lock_guard lock(m_stop_mutex);
        ++m_wakes;
    }
    m_stop_changed.notify_all();
}

bool App::wait_for_work(std::chrono::milliseconds duration, std::uint64_t& seen) const
{
    std::unique_lock lock(m_stop_mutex);
    // Comparing a counter instead of clearing a flag lets several loops each notice the same wake.
    // With seen at 3 and m_wakes at 5 it returns at once and sets seen to 5, so two wakes lead to
    // one pass.
    m_stop_changed.wait_for(lock, duration, [this, &seen] { return m_stopping || m_wakes != seen; });
    seen = m_wakes;
    return !m_stopping;
}

void App::emit(std::string_view event, util::Json payload) const
{
    m_shell.emit(event, std::move(payload));
}

namespace {

// An exception leaving a std::thread's function would terminate the process; catching it here also
// lets start_thread reach the line that marks the work as done.
void run_logged(const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        util::log("task", "a task ended with an error: {}", e.what());
    } catch (...) {
        util::log("task", "a task ended with an unknown error");
    }
}

} // namespace

void App::spawn(std::function<void()> work) const
{
    asio::post(*m_pool, [work = std::move(work)] { run_logged(work); });
}

void App::start_thread(std::function<void()> work)
{
    std::lock_guard lock(m_threads_mutex);
    // Short pieces of work (each run has a watcher and a heartbeat) would otherwise pile up
    // until the application ends.
    std::erase_if(m_threads, [](Worker& worker) {
        // Only finished workers are joined, so the wait is brief, and a worker calling
        // start_thread itself is still unfinished and does not join itself.
        if (!worker.done->load()) {
            return false;
        }
        worker.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_threads.push_back({std::thread([work = std::move(work), done] {
                             run_logged(work);
                             done->store(true);
                         }),
                         done});
}

void App::stop_before_quit(std::string name, std::function<void()> stop)
{
    std::lock_guard lock(m_quit_stops_mutex);
    auto same = std::find_if(m_quit_stops.begin(), m_quit_stops.end(),
                             [&name](const auto& entry) { return entry.first == name; });
    if (same != m_quit_stops.end()) {
        same->second = std::move(stop);
        return;
    }
    m_quit_stops.emplace_back(std::move(name), std::move(stop));
}

void App::run_stops_before_quit()
{
    std::vector<std::pair<std::string, std::function<void()>>> stops;
    {
        // A stop may take seconds; it runs without the lock.
        std::lock_guard lock(m_quit_stops_mutex);
        // Copied, not moved out: the stops stay registered, and a second call would run them
        // again.
        stops = m_quit_stops;
    }
    for (const auto& stop : stops) {
        stop.second();
    }
}

void App::quit(int code)
{
    config_store::flush(*this);
    run_stops_before_quit();
    m_shell.exit(code);
}

} // namespace services
