#pragma once

#include "platform/secret_store.hpp"
#include "platform/system_paths.hpp"
#include "platform/window_shell.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace asio {
class thread_pool;
}

namespace services {

struct AppState;
struct QcState;
struct JobsState;

struct AppOptions {
    platform::SystemPaths paths;
    // The service origin; the compiled-in one unless a test build was given another.
    std::string service_origin;
    // The clocks; the real ones when none is given.
    util::Clock* clock = nullptr;
    std::size_t task_threads = 16;
    // Base64 of the Ed25519 key update packages are signed with; the compiled-in one unless a
    // test build was given another.
    std::string update_public_key;
    // Base64 of the Ed25519 key the QC-script bundle is signed with; empty when the build
    // carries none (the compiled-in one unless a test build was given another).
    std::string qc_scripts_public_key;
    // A test build started as the demo (`make demo`): against the project's stand-in service,
    // which offers no sign-in through the browser, and with the keyring left out on purpose.
    bool demo = false;
};

// The application handle: the shell, the facilities, the managed state and the task runtime,
// reached by every command, task and background thread. It lives as long as the process.
class App {
  public:
    App(platform::WindowShell& shell, platform::SecretStore& secrets, AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::WindowShell& shell() const { return m_shell; }
    platform::SecretStore& secrets() const { return m_secrets; }
    const platform::SystemPaths& paths() const { return m_options.paths; }
    const std::string& service_origin() const { return m_options.service_origin; }
    util::Clock& clock() const { return *m_options.clock; }
    const std::string& update_public_key() const { return m_options.update_public_key; }
    const std::string& qc_scripts_public_key() const { return m_options.qc_scripts_public_key; }
    bool demo() const { return m_options.demo; }

    // The three managed state objects, made empty at start and kept for the whole process.
    AppState& app_state() const { return *m_app_state; }
    QcState& qc_state() const { return *m_qc_state; }
    JobsState& jobs_state() const { return *m_jobs_state; }

    // State that one module keeps for the life of the application, made on first use (with
    // the App when T takes one).
    template <class T> T& state();

    // Any thread: queues an event for the page; never waits.
    void emit(std::string_view event, util::Json payload) const;

    // Runs work on the task runtime. An exception that escapes it is logged.
    void spawn(std::function<void()> work) const;

    // Runs work on a plain thread of its own, for a loop that lives as long as the application
    // or a long piece of work that would hold a thread of the runtime. An exception that escapes
    // it is logged. The work is waited for when the App goes away (it ends through sleep_for);
    // threads whose work has ended are joined as the next one starts.
    void start_thread(std::function<void()> work);

    // Any thread: `stop` runs before the application quits or starts itself anew, for what a
    // background thread keeps running outside the process (a child that must not outlive it).
    // One per name: setting a name again replaces its stop and keeps its place.
    void stop_before_quit(std::string name, std::function<void()> stop);
    // Runs the stops in the order their names were first set; the quit and the updater's
    // restart call it.
    void run_stops_before_quit();

    // Writes pending settings, runs the stops before quitting, then ends the event loop with the
    // code.
    void quit(int code);

    // Any thread: waits that long, or less when the App is going away; answers false then, so
    // long-lived tasks on the runtime end with it.
    bool sleep_for(std::chrono::milliseconds duration) const;

    // Any thread: the service's work is worth asking for at once (an account was just signed
    // in), so every wait_for_work ends now.
    void wake_workers();
    // sleep_for, also ended early by a wake_workers call past `seen` of them (one made before
    // this wait began included); `seen` then counts it. False only when the App is going away.
    bool wait_for_work(std::chrono::milliseconds duration, std::uint64_t& seen) const;

  private:
    void join_threads();

    platform::WindowShell& m_shell;
    platform::SecretStore& m_secrets;
    AppOptions m_options;
    std::unique_ptr<AppState> m_app_state;
    std::unique_ptr<QcState> m_qc_state;
    std::unique_ptr<JobsState> m_jobs_state;

    std::mutex m_quit_stops_mutex;
    std::vector<std::pair<std::string, std::function<void()>>> m_quit_stops;

    std::recursive_mutex m_states_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_states;

    mutable std::mutex m_stop_mutex;
    mutable std::condition_variable m_stop_changed;
    bool m_stopping = false;
    std::uint64_t m_wakes = 0;
    std::unique_ptr<asio::thread_pool> m_pool;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_threads_mutex;
    std::vector<Worker> m_threads;
};

template <class T> T& App::state()
{
    std::lock_guard lock(m_states_mutex);
    auto& slot = m_states[std::type_index(typeid(T))];
    if (!slot) {
        if constexpr (std::is_constructible_v<T, App&>) {
            slot = std::make_shared<T>(*this);
        } else {
            slot = std::make_shared<T>();
        }
    }
    return *static_cast<T*>(slot.get());
}

} // namespace services
