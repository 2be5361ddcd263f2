#pragma once

#include "services/qc/run_child.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace services {
class App;
}

namespace services::photo_qc {

// What Dropbox says of one file a run needs.
enum class CloudFile { local, online_only, no_answer };

// What a run's start waits on and how often a run's threads look: the application's own unless a
// test gives others (a fake clock's sleeps, short intervals).
struct RunHooks {
    // Asked of every JPEG file before a run; the Dropbox client's command socket by default
    // (a file it still syncs is online-only, one it has up to date is local).
    std::function<CloudFile(const std::string& path)> cloud_file;
    // Asks Dropbox to bring an online-only file down; the client does so by itself here.
    std::function<void(const std::string& path)> request_download;
    // Waits that long; false when the application is going away.
    std::function<bool(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds cloud_poll{5000};
    std::chrono::milliseconds cloud_limit{1'200'000};
    std::chrono::milliseconds heartbeat_tick{1000};
    WatchOptions watch;
};

// The application's own: the Dropbox client's command socket, its waits, the intervals above.
RunHooks default_run_hooks(App& app);

// Any thread: a copy of the hooks in force (the defaults until a test sets others).
RunHooks run_hooks(App& app);
void set_run_hooks(App& app, RunHooks hooks);

} // namespace services::photo_qc
