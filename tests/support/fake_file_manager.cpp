/*
 * Starts a dbus-daemon of its own, points DBUS_SESSION_BUS_ADDRESS at it and, when it is to
 * answer, runs a GLib main loop on a second thread that owns the file manager's name. The
 * constructor returns only once the name is owned, so a test can call at once. Calls arrive on the
 * loop's thread and are stored under the mutex that shown() takes. The destructor ends the loop,
 * puts the old address back and lets the bus go last.
 */
#include "support/fake_file_manager.hpp"

#include <cstdlib>
#include <gio/gio.h>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr const char* k_interface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

} // namespace

struct FakeFileManager::Service {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool owned = false;
    bool failed = false;
    std::vector<std::vector<std::string>> shown;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    ~Service()
    {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, void* self)
    {
        auto* service = static_cast<Service*>(self);
        if (std::string(method) == "ShowItems") {
            GVariantIter* items = nullptr;
            const char* startup = nullptr;
            // The iterator is ours to free, but the "&s" strings point into the parameters, so
            // each URI is copied before the call is answered.
            g_variant_get(parameters, "(as&s)", &items, &startup);
            std::vector<std::string> uris;
            const char* uri = nullptr;
            while (g_variant_iter_next(items, "&s", &uri)) {
                uris.emplace_back(uri);
            }
            g_variant_iter_free(items);
            std::lock_guard lock(service->mutex);
            service->shown.push_back(std::move(uris));
        }
        // The items are stored before the answer goes out, so a caller that has its reply finds
        // them in shown(). Null stands for an empty result.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void serve(const std::string& address)
    {
        // GDBus delivers calls and name callbacks to the context that is the thread's default when
        // they are registered, so this has to come before the registrations below.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // The message bus flag makes GDBus greet the daemon with Hello, which a bus asks for
        // before it lets a connection own a name.
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* bus =
            g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_interface, nullptr);
        if (bus != nullptr && node != nullptr) {
            static const GDBusInterfaceVTable vtable = {&Service::on_call, nullptr, nullptr, {}};
            // The object is registered before the name is asked for, so nobody can find the name
            // while ShowItems is still unanswered.
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            g_bus_own_name_on_connection(
                bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const char*, void* self) {
                    auto* service = static_cast<Service*>(self);
                    std::lock_guard lock(service->mutex);
                    service->owned = true;
                    service->changed.notify_all();
                },
                nullptr, this, nullptr);
            // Blocks until another thread quits the loop; the connection is then closed here, on
            // the thread that used it.
            g_main_loop_run(loop);
        } else {
            std::lock_guard lock(mutex);
            failed = true;
            changed.notify_all();
        }
        g_clear_error(&error);
        if (node != nullptr) {
            g_dbus_node_info_unref(node);
        }
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
    }
};

FakeFileManager::FakeFileManager(bool answering) : m_service(std::make_unique<Service>())
{
    ChildProgram::Options options;
    options.program = "/usr/bin/dbus-daemon";
    options.args = {"--session", "--nofork", "--print-address=1"};
    options.env = ChildProgram::current_environment();
    // Group 1 is the address without its line end; asking for the newline makes sure the whole
    // line has arrived.
    options.ready = std::regex("(unix:[^\n]*)\n");
    m_bus = std::make_unique<ChildProgram>(std::move(options));
    const std::string address = m_bus->ready_groups().at(1);
    // Copied before setenv replaces it. A variable that was not set leaves the optional empty, so
    // the destructor removes it instead of setting it to "".
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        m_previous_address = previous;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!answering) {
        m_service.reset();
        return;
    }
    m_service->thread = std::thread([this, address] { m_service->serve(address); });
    std::unique_lock lock(m_service->mutex);
    if (!m_service->changed.wait_for(lock, std::chrono::seconds(10),
                                     [this] { return m_service->owned || m_service->failed; }) ||
        m_service->failed) {
        // The service's thread takes this mutex to report its outcome, so joining it with the lock
        // held could wait for ever. The join itself is needed because destroying a joinable
        // std::thread ends the process.
        lock.unlock();
        g_main_loop_quit(m_service->loop);
        m_service->thread.join();
        throw std::runtime_error("the fake file manager could not take its name");
    }
}

FakeFileManager::~FakeFileManager()
{
    if (m_service) {
        g_main_loop_quit(m_service->loop);
        m_service->thread.join();
    }
    if (m_previous_address) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_previous_address->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

std::vector<std::vector<std::string>> FakeFileManager::shown() const
{
    if (!m_service) {
        return {};
    }
    std::lock_guard lock(m_service->mutex);
    return m_service->shown;
}

} // namespace testing_support
