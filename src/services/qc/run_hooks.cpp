/*
 * Keeps one set of hooks in the application's state, made from the defaults at the first request
 * unless a set was stored before, and replaceable at any time.
 */
#include "services/qc/run_hooks.hpp"

#include "services/app/app.hpp"
#include "services/dropbox/dropbox.hpp"

#include <mutex>

namespace services::photo_qc {

namespace {

struct HeldRunHooks {
    std::mutex mutex;
    std::optional<RunHooks> hooks;
};

CloudFile cloud_file_of(dropbox::CloudStatus status)
{
    switch (status) {
    case dropbox::CloudStatus::uploaded:
        return CloudFile::local;
    case dropbox::CloudStatus::waiting:
        return CloudFile::online_only;
    case dropbox::CloudStatus::not_cloud:
    case dropbox::CloudStatus::unknown:
        return CloudFile::no_answer;
    }
    return CloudFile::no_answer;
}

} // namespace

RunHooks default_run_hooks(App& app)
{
    RunHooks hooks;
    // Looked up once, when the hooks are made, and kept by the lambda for each later question.
    auto socket = dropbox::places(app).command_socket;
    hooks.cloud_file = [socket](const std::string& path) {
        return cloud_file_of(dropbox::file_status(socket, path));
    };
    hooks.request_download = [](const std::string&) {};
    // Holds the application by reference, so no copy of these hooks may be called after it is
    // gone.
    hooks.sleep = [&app](std::chrono::milliseconds duration) { return app.sleep_for(duration); };
    return hooks;
}

RunHooks run_hooks(App& app)
{
    auto& held = app.state<HeldRunHooks>();
    std::lock_guard lock(held.mutex);
    if (!held.hooks) {
        held.hooks = default_run_hooks(app);
    }
    // Copied under the lock, so callers use their hooks without holding it and a later replacement
    // does not touch them.
    return *held.hooks;
}

void set_run_hooks(App& app, RunHooks hooks)
{
    auto& held = app.state<HeldRunHooks>();
    std::lock_guard lock(held.mutex);
    held.hooks = std::move(hooks);
}

} // namespace services::photo_qc
