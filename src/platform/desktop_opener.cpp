#include "platform/desktop_opener.hpp"

#include "util/process.hpp"
#include "util/url.hpp"

#include <cstdlib>
#include <fmt/core.h>
#include <gio/gio.h>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace platform {

namespace {

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || c == '/';
}

// The session bus's address, when this session has one. The library's own lookup would start a
// bus helper where there is none.
std::optional<std::string> session_bus_address()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return std::string(address);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        fs::path socket = fs::path(runtime) / "bus";
        std::error_code ec;
        if (fs::is_socket(socket, ec)) {
            return "unix:path=" + socket.string();
        }
    }
    return std::nullopt;
}

// Asks org.freedesktop.FileManager1 to show the item; false when no such service answers. A
// connection of its own serves each call: the library's shared connection ends the whole
// process when the bus goes away.
bool show_through_file_manager(const fs::path& path)
{
    auto address = session_bus_address();
    if (!address) {
        return false;
    }
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const std::string uri = file_uri(path);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
        &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

class XdgOpener final : public DesktopOpener {
  public:
    explicit XdgOpener(OpenerSettings settings) : m_settings(std::move(settings)) {}

    util::Result<OpenOutcome> reveal(const fs::path& path) override
    {
        if (!path.is_absolute()) {
            return OpenOutcome::refused;
        }
        if (m_settings.file_manager_service && show_through_file_manager(path)) {
            return OpenOutcome::opened;
        }
        fs::path folder = path.parent_path();
        return run_opener(folder.empty() ? path.string() : folder.string());
    }

    util::Result<OpenOutcome> open(std::string_view target) override
    {
        // The opener reads an argument that begins with "-" as an option, and would hand an
        // address of another scheme to whatever claims it; an address the opener and the browser
        // could read apart (no host name after the scheme, a line break) is no page to open.
        if (!target.starts_with("/") && !util::url::is_web_page_address(target)) {
            return OpenOutcome::refused;
        }
        return run_opener(std::string(target));
    }

  private:
    util::Result<OpenOutcome> run_opener(std::string target) const
    {
        util::ProcessOptions run;
        run.program = m_settings.xdg_open.string();
        run.args = {std::move(target)};
        // The opener may become the application it starts and stay until that ends: its outputs
        // are not collected, and after a while it is left running on its own, having opened.
        run.discard_output = true;
        run.timeout = m_settings.timeout;
        run.on_timeout = util::ProcessOptions::OnTimeout::leave_running;
        auto ran = util::run_process(run);
        if (!ran) {
            return util::fail(ran.error());
        }
        return (ran->success() || ran->timed_out) ? OpenOutcome::opened : OpenOutcome::refused;
    }

    OpenerSettings m_settings;
};

} // namespace

std::string file_uri(const fs::path& path)
{
    std::string uri = "file://";
    for (unsigned char c : path.string()) {
        if (unreserved(c)) {
            uri += static_cast<char>(c);
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    return uri;
}

std::unique_ptr<DesktopOpener> make_desktop_opener(OpenerSettings settings)
{
    return std::make_unique<XdgOpener>(std::move(settings));
}

} // namespace platform
