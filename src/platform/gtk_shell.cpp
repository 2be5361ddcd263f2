/*
 * Runs the panel's GTK window with a WebKit view that loads its page from a private scheme, and
 * joins it to the panel logic, the tray icon and the program's command handler. Page messages
 * arrive as JSON strings, go to the handler and are answered through a queue that the main thread
 * drains; most of the shell's public calls use the same queue, so they can come from other threads
 * and keep their order. create() must build the view, window, panel and tray in that order, since
 * each step uses the earlier ones. Queued work and toolkit callbacks hold a plain pointer to the
 * shared state, which therefore has to outlive them.
 */
#include "platform/gtk_shell.hpp"

#include "platform/tray.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

#include <cstdio>
#include <deque>
#include <fmt/core.h>
#include <fstream>
#include <future>
#include <gtk/gtk.h>
#include <mutex>
#include <thread>
#include <webkit2/webkit2.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

constexpr const char* k_scheme = "palomex";
constexpr const char* k_origin = "palomex://app/";
// Has to equal the detail after "::" in the signal name that build_view() connects, or messages
// never reach on_message().
constexpr const char* k_handler = "palomex";
constexpr int k_width = 580;
constexpr int k_height = 680;
// Without a tray to hold the icon the panel could never be opened; it is shown instead.
constexpr guint k_tray_grace_ms = 2000;
// In the view's own pixels: at a width of 580, a press starts a move when y is below 32 and x lies
// between 64 and 524.
constexpr double k_title_bar_height = 32;
constexpr double k_title_bar_start_buttons = 64;
constexpr double k_title_bar_end_buttons = 56;

// The extension is compared as written, so "a.PNG" is not found in the table and gets the general
// binary type.
const char* mime_type(const fs::path& file)
{
    static const std::pair<const char*, const char*> k_types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".jpg", "image/jpeg"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".ico", "image/x-icon"},
    };
    std::string ext = file.extension().string();
    for (const auto& [e, type] : k_types) {
        if (ext == e) {
            return type;
        }
    }
    return "application/octet-stream";
}

// None means the file could not be opened. An empty file gives an empty string: inserting its
// empty buffer only sets the fail bit of the text stream, which does not change the result.
std::optional<std::string> read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The window as the panel logic sees it. Changes are queued for the main thread in the order
// they are asked for; the position and size answered are the ones last asked for, so a slide
// that starts while earlier requests are still queued starts where the panel is going.
class GtkPanelWindow final : public PanelWindow {
  public:
    using Post = std::function<void(std::function<void()>)>;

    GtkPanelWindow(GtkWidget* window, Post post) : m_window(window), m_post(std::move(post)) {}

    // Uses the full monitor area, so a point on a desktop bar still counts. Right and bottom edges
    // are exclusive: with two 1920-wide monitors side by side, x = 1920 belongs to the second
    // alone.
    std::optional<MonitorInfo> monitor_at(Point logical) override
    {
        GdkDisplay* display = gtk_widget_get_display(m_window);
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            if (logical.x >= g.x && logical.x < g.x + g.width && logical.y >= g.y &&
                logical.y < g.y + g.height) {
                return info(m);
            }
        }
        return std::nullopt;
    }

    std::optional<MonitorInfo> window_monitor() override
    {
        GdkWindow* w = gtk_widget_get_window(m_window);
        // GDK names a nearby monitor even for a window outside all of them, so a parked panel has
        // to be ruled out here by its last requested position.
        if (w == nullptr || m_at == k_parked) {
            return std::nullopt;
        }
        GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(m_window), w);
        return m != nullptr ? std::optional(info(m)) : std::nullopt;
    }

    std::optional<MonitorInfo> primary_monitor() override
    {
        GdkDisplay* display = gtk_widget_get_display(m_window);
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        // A display may have no primary monitor set; the first one then stands in.
        if (m == nullptr && gdk_display_get_n_monitors(display) > 0) {
            m = gdk_display_get_monitor(display, 0);
        }
        return m != nullptr ? std::optional(info(m)) : std::nullopt;
    }

    std::optional<double> scale_factor() override { return gtk_widget_get_scale_factor(m_window); }

    // Answers are in scaled pixels while resize() and move() take unscaled ones: a requested width
    // of 580 at scale 2 is answered as 1160. position() and pointer() scale the same way.
    std::optional<double> width() override { return m_width * gtk_widget_get_scale_factor(m_window); }

    std::optional<Point> position() override
    {
        double s = gtk_widget_get_scale_factor(m_window);
        return Point{m_at.x * s, m_at.y * s};
    }

    std::optional<Point> pointer() override
    {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_window));
        GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (device == nullptr) {
            return std::nullopt;
        }
        int x = 0;
        int y = 0;
        gdk_device_get_position(device, nullptr, &x, &y);
        double s = gtk_widget_get_scale_factor(m_window);
        return Point{x * s, y * s};
    }

    void resize(double w, double h) override
    {
        m_width = w;
        // The queued work uses this object and its widget, so both must still exist when the queue
        // is drained. Fractions are cut off: 579.9 becomes 579.
        m_post([this, w, h] {
            gtk_window_resize(GTK_WINDOW(m_window), static_cast<int>(w), static_cast<int>(h));
        });
    }

    void move(Point p) override
    {
        m_at = p;
        m_post([this, p] {
            gtk_window_move(GTK_WINDOW(m_window), static_cast<int>(p.x), static_cast<int>(p.y));
        });
    }

    void set_alpha(double alpha) override
    {
        m_post([this, alpha] {
            gtk_widget_set_opacity(m_window, alpha);
            // Opacity needs a compositing window manager; without one a transparent panel
            // would still be drawn, so a hidden panel is also taken off the screen.
            if (alpha <= 0.0) {
                // Raising the alpha later does not bring the window back; that takes show() or
                // focus().
                gtk_widget_hide(m_window);
            }
        });
    }

    void show() override
    {
        // build_window() shows neither the window nor the view in it, so the whole tree is shown
        // here.
        m_post([this] { gtk_widget_show_all(m_window); });
    }

    void focus() override
    {
        m_post([this] { gtk_window_present(GTK_WINDOW(m_window)); });
    }

  private:
    GtkWidget* m_window;
    Post m_post;
    // Starts at the default size given to the window, so width() is right before the first
    // resize().
    double m_width = k_width;
    Point m_at{0, 0};

    // The part of the monitor that windows may use: the panel docks below a top bar and beside
    // the tray that holds its icon rather than over them, so the icon stays there to click.
    static MonitorInfo info(GdkMonitor* m)
    {
        // The work area is scaled by the monitor's own factor: 1920 by 1040 at (0, 40) with scale
        // 2 becomes 3840 by 2080 at (0, 80).
        GdkRectangle g;
        gdk_monitor_get_workarea(m, &g);
        double s = gdk_monitor_get_scale_factor(m);
        return {g.x * s, g.y * s, g.width * s, g.height * s, s};
    }
};

// Holds a WebKit reply until the command answers; released on the main thread.
struct PendingReply {
    // Both fields hold references of their own, given back by the work that delivers the answer.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

} // namespace

// Callbacks and queued work keep this object's address, so it must never move; create() passes on
// only the pointer that owns it.
struct GtkShell::Impl {
    GtkShellOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Declared before panel, which is built on it: members are destroyed in reverse order, so the
    // panel goes first.
    std::unique_ptr<GtkPanelWindow> panel_window;
    std::unique_ptr<Panel> panel;
    std::unique_ptr<TrayIcon> tray;
    CommandHandler handler;
    std::function<void(const std::string&)> tray_handler;
    DeepLinkInbox deep_links;
    int exit_code = 0;
    bool page_loaded = false;

    // Work for the main thread, run in the order it was posted.
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    // True from the post that adds an idle source until drain() takes the batch, so many posts
    // share one source. Guarded by queue_mutex.
    bool drain_scheduled = false;

    // Can be called from any thread, the main one included; the work is queued and never run
    // inside the call. The default priority, higher than that of an ordinary idle source, keeps it
    // from waiting behind redraws.
    void post(std::function<void()> work)
    {
        std::lock_guard lock(queue_mutex);
        queue.push_back(std::move(work));
        if (!drain_scheduled) {
            drain_scheduled = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
        }
    }

    static gboolean drain(gpointer self)
    {
        auto* impl = static_cast<Impl*>(self);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(impl->queue_mutex);
            // The batch is taken under the lock but run without it, so work may post more work
            // without a deadlock. If A and B are queued and A posts C, C runs in a later batch,
            // after B. Work that runs a main loop of its own, as the folder dialog does, lets
            // later batches run meanwhile, while the rest of its own batch waits for it.
            batch.swap(impl->queue);
            impl->drain_scheduled = false;
        }
        for (auto& work : batch) {
            // An exception must not pass into GLib's C code; caught here, it also leaves the rest
            // of the batch to run.
            try {
                work();
            } catch (const std::exception& e) {
                util::log("shell", "main-thread work failed: {}", e.what());
            }
        }
        return G_SOURCE_REMOVE;
    }

    // The page's scheme: files of the page folder, nothing else.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self)
    {
        auto* impl = static_cast<Impl*>(self);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<fs::path> file;
        // The path alone does not tell the host, so the whole address is tested first; another
        // host under the same scheme ends as not found.
        if (uri.starts_with(k_origin)) {
            const char* path = webkit_uri_scheme_request_get_path(request);
            file = page_file(impl->options.frontend_dir, path != nullptr ? path : "");
        }
        std::optional<std::string> body = file ? read_file(*file) : std::nullopt;
        // A foreign address, a path that page_file() turns down and an unreadable file all end
        // here, so the request is finished in each case and the page is not left waiting.
        if (!body) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // g_bytes_new copies the body, so the stream stays valid after this function returns.
        // WebKit takes its own reference to the stream, and ours are dropped below.
        GBytes* bytes = g_bytes_new(body->data(), body->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()),
                                         mime_type(*file));
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Tests the address the view has at the moment of the call; a view with no address yet does
    // not count as the page.
    bool from_page() const
    {
        const char* uri = webkit_web_view_get_uri(view);
        return uri != nullptr && std::string_view(uri).starts_with(k_origin);
    }

    // Takes one command as a JSON string, such as {"name":"x","args":{}}, and answers with a JSON
    // string or an error message. TRUE tells WebKit that the reply is handled here, even if it
    // comes after the return, so each way out returns it.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self)
    {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->from_page() || !jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply,
                                                             "The message must come from Palomex's page.");
            return TRUE;
        }
        char* text = jsc_value_to_string(value);
        auto parsed = util::parse_json_strict(text);
        g_free(text);
        // The object test comes first because a name can only be looked up in an object. Leaving
        // out "args" means an empty object, but "args": null is refused.
        if (!parsed || !parsed->is_object() || !(*parsed)["name"].is_string() ||
            (parsed->contains("args") && !(*parsed)["args"].is_object())) {
            webkit_script_message_reply_return_error_message(reply, "The arguments must be one JSON object.");
            return TRUE;
        }
        std::string name = (*parsed)["name"].get<std::string>();
        util::Json args = parsed->contains("args") ? (*parsed)["args"] : util::Json::object();

        // WebKit lends the reply and the context only for this call, and the answer may come
        // later, so each gets a reference of its own.
        auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
        // The answer may come from any thread; WebKit is only touched on the main one.
        Reply answer([impl, pending](util::Result<util::Json> result) {
            // This work frees pending, so it may run only once for each message.
            impl->post([pending, result = std::move(result)] {
                if (result) {
                    std::string json = util::dump_json(*result);
                    JSCValue* v = jsc_value_new_string(pending->context, json.c_str());
                    webkit_script_message_reply_return_value(pending->reply, v);
                    g_object_unref(v);
                } else {
                    webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
                }
                webkit_script_message_reply_unref(pending->reply);
                g_object_unref(pending->context);
                delete pending;
            });
        });
        // The name and answer are not moved from, because the fallback below still needs them.
        CommandMessage message{name, std::move(args), answer};
        // A handler that returns true has taken on the answer, now or later. False, or no handler
        // at all, makes the page's call fail at once instead of waiting forever, so a handler must
        // not answer and then return false.
        bool handled = impl->handler && impl->handler(message);
        if (!handled) {
            answer.fail(fmt::format("Command {} not found", name));
        }
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer)
    {
        // Decisions about responses keep WebKit's default handling, which is what FALSE asks for.
        // New windows are handled here and turned down even for an address of the page itself.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The panel shows Palomex's page and nothing else.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
            std::string_view(uri).starts_with(k_origin)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self)
    {
        if (event == WEBKIT_LOAD_FINISHED) {
            static_cast<Impl*>(self)->page_loaded = true;
        }
    }

    static void on_active_changed(GObject*, GParamSpec*, gpointer self)
    {
        auto* impl = static_cast<Impl*>(self);
        // The signal is sent both when the window becomes active and when it stops being so; only
        // the second is passed on.
        if (gtk_window_is_active(GTK_WINDOW(impl->window))) {
            return;
        }
        // A menu of our own (a select of the page, the icon's menu) takes the keyboard while it
        // is open; the user is still in Palomex, so the panel stays.
        if (gtk_grab_get_current() != nullptr) {
            return;
        }
        impl->panel->focus_lost();
    }

    // Closing the window only hides the panel. Returning TRUE keeps GTK from destroying the
    // window, which panel_window and later show() calls still use.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self)
    {
        static_cast<Impl*>(self)->panel->hide();
        return TRUE;
    }

    // The page draws its own title bar, 32 pixels high, with its buttons at both ends; a press
    // on the rest of that strip moves the window, as a title bar does.
    static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self)
    {
        auto* impl = static_cast<Impl*>(self);
        int width = gtk_widget_get_allocated_width(widget);
        bool in_strip = event->y < k_title_bar_height && event->x > k_title_bar_start_buttons &&
                        event->x < width - k_title_bar_end_buttons;
        // A double click also arrives as an event of another type, which is left alone here, as
        // are other buttons. FALSE passes the press on to the page: at a width of 580, x = 530 is
        // on the end buttons and x = 300 is not.
        if (event->type != GDK_BUTTON_PRESS || event->button != 1 || !in_strip) {
            return FALSE;
        }
        // The window manager carries out the move from here on, and needs the position on the
        // screen and the time of the press to take over the pointer.
        gtk_window_begin_move_drag(GTK_WINDOW(impl->window), 1, static_cast<int>(event->x_root),
                                   static_cast<int>(event->y_root), event->time);
        return TRUE;
    }

    // TRUE keeps WebKit's own context menu from opening.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer)
    {
        return TRUE;
    }

    void build_view()
    {
        std::error_code ec;
        // With an error code, a folder that cannot be made does not throw, and the shell is still
        // built.
        fs::create_directories(options.web_data_dir, ec);
        std::string data = options.web_data_dir.string();
        std::string cache = (options.web_data_dir / "cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        // Registered before the view exists, so the page's first request already finds its
        // handler.
        webkit_web_context_register_uri_scheme(context, k_scheme, on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Lets WebKit treat the page as a secure origin and allow CORS requests to the scheme.
        webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);

        content = webkit_user_content_manager_new();
        // Connected before the handler is registered, so no message can arrive without a listener.
        g_signal_connect(content, "script-message-with-reply-received::palomex", G_CALLBACK(on_message),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, k_handler, nullptr);

        // The context and content manager can only be given at construction, hence g_object_new
        // with both properties.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(
            settings, g_getenv("PALOMEX_PAGE_CONSOLE") != nullptr);
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
        g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    }

    void build_window()
    {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "Palomex");
        // The name that the selector "window#main" below matches, which keeps the clear background
        // off other windows such as the folder dialog.
        gtk_widget_set_name(window, "main");
        gtk_window_set_default_size(GTK_WINDOW(window), k_width, k_height);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
        gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        // A clear background, so the page's rounded corners show, where a compositor can.
        GdkScreen* screen = gtk_widget_get_screen(window);
        GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
        if (visual != nullptr && gdk_screen_is_composited(screen)) {
            // Has to happen before the window is realized, which create() does later.
            gtk_widget_set_visual(window, visual);
        }
        gtk_widget_set_app_paintable(window, TRUE);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window#main { background-color: transparent; }", -1, nullptr);
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        // Both callbacks use panel, which create() makes only after this function, so no main loop
        // may run in between.
        g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), this);
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    }

    // Needs panel to exist, since the click callback and the timer both use it. The menu callback
    // looks up tray_handler at each click, so the handler may be set later.
    void build_tray()
    {
        TrayEvents events;
        events.left_click = [this] { panel->icon_clicked(); };
        events.menu_item = [this](const std::string& id) {
            if (tray_handler) {
                tray_handler(id);
            }
        };
        tray = make_status_icon(std::move(events));
        // Gives the icon two seconds to be embedded, then checks once. A panel already on the
        // screen is left as it is.
        g_timeout_add(
            k_tray_grace_ms,
            [](gpointer self) -> gboolean {
                auto* impl = static_cast<Impl*>(self);
                if (!impl->tray->embedded() && !impl->panel->visible()) {
                    util::log("shell", "no system tray shows the Palomex icon; showing the panel instead");
                    impl->panel->show(std::nullopt);
                }
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Main thread only. gtk_dialog_run runs a nested main loop, so queued work and page requests
    // go on while the dialog is open. Cancelling, closing it or choosing something without a local
    // path gives success with an empty optional, not a failure.
    util::Result<std::optional<fs::path>> run_folder_dialog()
    {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            "Choose a folder", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
            GTK_RESPONSE_CANCEL, "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        std::optional<fs::path> chosen;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
                chosen = fs::path(name);
                g_free(name);
            }
        }
        gtk_widget_destroy(dialog);
        return chosen;
    }
};

// Returns null when GTK cannot open a display. The backend has to be chosen before GTK starts, and
// the tray comes last because its events go to the panel.
std::unique_ptr<GtkShell> GtkShell::create(GtkShellOptions options)
{
    // Placing the panel needs a window system that lets a program move its own windows.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->build_view();
    impl->build_window();
    // Stays valid after the move into the shell below, because only ownership changes hands and
    // not the address.
    Impl* raw = impl.get();
    impl->panel_window = std::make_unique<GtkPanelWindow>(
        impl->window, [raw](std::function<void()> work) { raw->post(std::move(work)); });
    impl->panel = std::make_unique<Panel>(*impl->panel_window);
    // Creates the underlying GDK window without showing it; window_monitor() answers none as long
    // as there is no such window.
    gtk_widget_realize(impl->window);
    webkit_web_view_load_uri(impl->view, k_page_uri);
    if (impl->options.tray) {
        impl->build_tray();
    }
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Destroying the window takes the view inside it along, so view is not released separately. The
// context and content manager were created with references held here, dropped once their user is
// gone.
GtkShell::~GtkShell()
{
    if (m_impl->window != nullptr) {
        gtk_widget_destroy(m_impl->window);
    }
    if (m_impl->context != nullptr) {
        g_object_unref(m_impl->context);
    }
    if (m_impl->content != nullptr) {
        g_object_unref(m_impl->content);
    }
}

// on_message() reads the handler on the main thread without a lock, so set it before run() or on
// that thread.
void GtkShell::set_command_handler(CommandHandler handler)
{
    m_impl->handler = std::move(handler);
}

int GtkShell::run(std::function<void()> on_start)
{
    // Posted rather than called, so on_start runs inside the main loop, after anything posted
    // earlier.
    if (on_start) {
        m_impl->post(std::move(on_start));
    }
    std::printf("Palomex is running in its panel\n");
    // Without the flush the line could stay in the buffer for as long as the loop runs when the
    // output is a pipe.
    std::fflush(stdout);
    gtk_main();
    return m_impl->exit_code;
}

void GtkShell::run_on_main(std::function<void()> work)
{
    m_impl->post(std::move(work));
}

// Both arguments are written as JSON, which quotes and escapes them: event "tick" with {"n":1}
// becomes __palomexEvent("tick",{"n":1}). If the page has not defined that function yet, the guard
// makes the script do nothing and the event is lost.
void GtkShell::emit(std::string_view event, util::Json payload)
{
    std::string script =
        fmt::format("window.__palomexEvent&&window.__palomexEvent({},{});",
                    util::dump_json(util::Json(std::string(event))), util::dump_json(payload));
    m_impl->post([impl = m_impl.get(), script = std::move(script)] {
        webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
}

void GtkShell::exit(int code)
{
    // Goes through the queue, so work posted before it still runs. The code is stored before the
    // loop ends because run() returns it right after.
    m_impl->post([impl = m_impl.get(), code] {
        impl->exit_code = code;
        gtk_main_quit();
    });
}

void GtkShell::set_tray_menu(std::vector<TrayMenuItem> items)
{
    m_impl->post([impl = m_impl.get(), items = std::move(items)] {
        // There is no icon when the options turn the tray off; the menu is then dropped.
        if (impl->tray) {
            impl->tray->set_menu(items);
        }
    });
}

void GtkShell::show_and_focus_main_window()
{
    m_impl->post([impl = m_impl.get()] { impl->panel->bring_forward(); });
}

void GtkShell::set_deep_link_receiver(DeepLinkReceiver receiver)
{
    m_impl->deep_links.set_receiver(std::move(receiver));
}

void GtkShell::report_deep_links(util::Json urls)
{
    // Reports reach the inbox on the main thread in the order they were made. The lambda is
    // mutable so that the captured urls can be moved on.
    m_impl->post([impl = m_impl.get(), urls = std::move(urls)]() mutable {
        impl->deep_links.report(std::move(urls));
    });
}

std::filesystem::path GtkShell::resource_dir() const
{
    return m_impl->options.resource_dir;
}

void GtkShell::show_panel()
{
    m_impl->post([impl = m_impl.get()] { impl->panel->show(std::nullopt); });
}

void GtkShell::hide_panel()
{
    m_impl->post([impl = m_impl.get()] { impl->panel->hide(); });
}

void GtkShell::hide_panel_now()
{
    m_impl->post([impl = m_impl.get()] { impl->panel->hide_now(); });
}

void GtkShell::set_dialog_open(bool open)
{
    // Not queued: the panel knows before this call returns, ahead of any work still waiting.
    m_impl->panel->set_dialog_open(open);
}

// Blocks until the dialog is closed, so it must not be called on the main thread: that thread
// would wait for work that only it can run.
util::Result<std::optional<fs::path>> GtkShell::choose_folder()
{
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<util::Result<std::optional<fs::path>>>>();
    auto future = promise->get_future();
    m_impl->post([impl = m_impl.get(), promise] { promise->set_value(impl->run_folder_dialog()); });
    return future.get();
}

void GtkShell::set_tray_menu_handler(std::function<void(const std::string& id)> handler)
{
    // Read on the main thread without a lock, so set it there or before run().
    m_impl->tray_handler = std::move(handler);
}

// The reference is good only as long as the shell itself.
Panel& GtkShell::panel()
{
    return *m_impl->panel;
}

} // namespace platform
