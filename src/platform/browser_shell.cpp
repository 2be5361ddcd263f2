/*
 * Serves the page, the commands and the event stream over a loopback HTTP server, and runs
 * commands on the thread that called run(). A request passes screen() first and then handle(),
 * which answers page files directly but turns a command into work on main_queue. The loop in run()
 * takes that work in order and calls the handler, whose reply goes back through answer() to the
 * waiting request. The queue and the exit state share main_mutex; the command handler is read
 * without a lock, so it belongs in place before run().
 */
#include "platform/browser_shell.hpp"

#include "platform/loopback_server.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fmt/core.h>
#include <mutex>
#include <regex>

namespace platform {

namespace {

constexpr std::size_t k_max_page_file = 64 * 1024 * 1024;

std::string_view content_type_of(const std::filesystem::path& file)
{
    static const std::pair<std::string_view, std::string_view> k_types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"}};
    std::string ext = file.extension().string();
    for (const auto& [e, type] : k_types) {
        if (ext == e) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace

struct BrowserShell::Impl {
    BrowserShellOptions options;
    std::string token = util::random_token(32);
    std::unique_ptr<LoopbackServer> server;
    // Set once the server is bound; read by the server's thread.
    std::atomic<int> port = 0;

    CommandHandler handler;

    std::mutex main_mutex;
    std::condition_variable main_wake;
    // Work for the thread in run(), oldest first; guarded by main_mutex along with exiting and
    // exit_code.
    std::deque<std::function<void()>> main_queue;
    bool exiting = false;
    int exit_code = 0;

    mutable std::mutex menu_mutex;
    std::vector<TrayMenuItem> menu;
    DeepLinkInbox deep_links;

    bool host_allowed(const HttpRequest& req) const
    {
        const std::string* host = req.header("host");
        return host != nullptr && (*host == fmt::format("127.0.0.1:{}", port.load()) ||
                                   *host == fmt::format("localhost:{}", port.load()));
    }

    bool origin_allowed(const HttpRequest& req) const
    {
        const std::string* origin = req.header("origin");
        if (origin == nullptr) {
            return true; // not a browser page, or a same-origin navigation
        }
        return *origin == fmt::format("http://127.0.0.1:{}", port.load()) ||
               *origin == fmt::format("http://localhost:{}", port.load());
    }

    bool token_ok(const HttpRequest& req) const
    {
        // A header, when present, decides alone. The query key is needed because a browser's
        // EventSource can't set headers.
        const std::string* header = req.header("x-palomex-token");
        std::string given = header != nullptr ? *header : req.param("token");
        return util::constant_time_equal(given, token);
    }

    // Screened as soon as the head is in, before the body is read or anything is run.
    LoopbackServer::Screening screen(const HttpRequest& req) const
    {
        if (!host_allowed(req) || !origin_allowed(req)) {
            return {HttpResponse::text(403, "Forbidden"), false};
        }
        // This prefix is wider than the pattern in handle(), so no path that reaches a command
        // gets past without a token. Paths that fall through to the page need none.
        bool needs_token = req.path.starts_with("/invoke/") || req.path == "/events";
        if (needs_token && !token_ok(req)) {
            return {HttpResponse::text(401, "Unauthorized"), false};
        }
        if (req.path == "/events") {
            if (req.method != "GET") {
                return {HttpResponse::text(405, "Method Not Allowed"), false};
            }
            return {std::nullopt, true};
        }
        return {};
    }

    void post_main(std::function<void()> work)
    {
        {
            std::lock_guard lock(main_mutex);
            main_queue.push_back(std::move(work));
        }
        main_wake.notify_one();
    }

    static HttpResponse answer(const util::Result<util::Json>& result)
    {
        if (!result) {
            return HttpResponse::json(400, util::dump_json(util::Json(result.error())));
        }
        // JSON has no byte type; the header added below lets the page tell encoded bytes from an
        // ordinary string.
        if (result->is_binary()) {
            // Bytes travel as base64 text, a third larger, not as a list of numbers.
            HttpResponse bytes =
                HttpResponse::json(200, util::dump_json(util::Json(util::base64(result->get_binary()))));
            bytes.headers.emplace_back("X-Palomex-Bytes", "base64");
            return bytes;
        }
        return HttpResponse::json(200, util::dump_json(*result));
    }

    void invoke(const std::string& name, const HttpRequest& req, const LoopbackServer::Answer& done)
    {
        util::Json args = util::Json::object();
        // An empty body stands for no arguments, so the handler still receives an object. A body
        // such as [1] is answered with 400 right here, without going through the queue.
        if (!req.body.empty()) {
            auto parsed = util::parse_json_strict(req.body);
            if (!parsed) {
                done(answer(
                    util::fail(fmt::format("The arguments must be one JSON object: {}", parsed.error()))));
                return;
            }
            if (!parsed->is_object()) {
                done(answer(util::fail("The arguments must be one JSON object.")));
                return;
            }
            args = std::move(*parsed);
        }
        Reply reply([done](util::Result<util::Json> r) { done(answer(r)); });
        // The closure owns the name, arguments and reply because the main thread may run it after
        // this call has returned. A missing handler, or one that returns false, leaves the reply
        // to this closure.
        post_main([this, name, args = std::move(args), reply]() mutable {
            CommandMessage message{name, std::move(args), reply};
            bool handled = handler && handler(message);
            if (!handled) {
                reply.fail(fmt::format("Command {} not found", name));
            }
        });
    }

    void serve_page(const HttpRequest& req, const LoopbackServer::Answer& done) const
    {
        auto file = page_file(options.frontend_dir, req.path);
        std::error_code ec;
        // On failure file_size gives the largest possible value, so a file whose size can't be
        // read also exceeds the limit and ends as 404.
        if (!file || std::filesystem::file_size(*file, ec) > k_max_page_file) {
            done(HttpResponse::text(404, "Not Found"));
            return;
        }
        auto bytes = util::read_file(*file);
        if (!bytes) {
            done(HttpResponse::text(404, "Not Found"));
            return;
        }
        done(HttpResponse{200, std::string(content_type_of(*file)), std::move(*bytes), {}});
    }

    void handle(HttpRequest&& req, const LoopbackServer::Answer& done)
    {
        static const std::regex k_invoke(R"(/invoke/([A-Za-z0-9_]+))");
        std::smatch m;
        // The whole path must match: /invoke/save_all is a command, while /invoke/a/b isn't, and a
        // GET for it is looked up as a page file.
        if (std::regex_match(req.path, m, k_invoke)) {
            if (req.method != "POST") {
                done(HttpResponse::text(405, "Method Not Allowed"));
                return;
            }
            invoke(m[1], req, done);
            return;
        }
        if (req.method == "GET" || req.method == "HEAD") {
            serve_page(req, done);
            return;
        }
        done(HttpResponse::text(404, "Not Found"));
    }
};

BrowserShell::BrowserShell(BrowserShellOptions options) : m_impl(std::make_unique<Impl>())
{
    m_impl->options = std::move(options);
    // Both callbacks keep this raw pointer. It stays good because Impl lives on the heap and the
    // destructor stops the server first.
    Impl* impl = m_impl.get();
    m_impl->server = std::make_unique<LoopbackServer>(
        LoopbackServer::Limits{}, [impl](const HttpRequest& req) { return impl->screen(req); },
        [impl](HttpRequest&& req, LoopbackServer::Answer done) { impl->handle(std::move(req), done); });
}

// Stops the server before the members its callbacks use are destroyed. After a completed run()
// this is a second stop(), which the server has to accept.
BrowserShell::~BrowserShell()
{
    m_impl->server->stop();
}

void BrowserShell::set_command_handler(CommandHandler handler)
{
    m_impl->handler = std::move(handler);
}

int BrowserShell::run(std::function<void()> on_start)
{
    Impl& s = *m_impl;
    auto port = s.server->start(s.options.port);
    if (!port) {
        util::log("shell", "could not listen on 127.0.0.1: {}", port.error());
        return 1;
    }
    s.port = *port;
    std::printf("Palomex is running at %s\n", address().c_str());
    // Flushed because stdout is block-buffered when piped, and a program waiting for the address
    // would not see it yet.
    std::fflush(stdout);

    if (on_start) {
        on_start();
    }
    std::unique_lock lock(s.main_mutex);
    while (true) {
        s.main_wake.wait(lock, [&] { return s.exiting || !s.main_queue.empty(); });
        // Looked at before the queue, so work still queued at exit() is dropped.
        if (s.exiting) {
            break;
        }
        auto work = std::move(s.main_queue.front());
        s.main_queue.pop_front();
        // Work may call run_on_main() or exit(), which take this same mutex.
        lock.unlock();
        work();
        lock.lock();
    }
    int code = s.exit_code;
    // Released before stop(), so a server thread inside post_main() can finish.
    lock.unlock();
    s.server->stop();
    return code;
}

void BrowserShell::run_on_main(std::function<void()> work)
{
    m_impl->post_main(std::move(work));
}

void BrowserShell::emit(std::string_view event, util::Json payload)
{
    util::Json message = {{"event", event}, {"payload", std::move(payload)}};
    // A blank line ends a server-sent event, and a line break within the JSON would split its
    // data, so the text has to stay on one line.
    m_impl->server->broadcast("data: " + util::dump_json(message) + "\n\n");
}
void BrowserShell::exit(int code)
{
    {
        std::lock_guard lock(m_impl->main_mutex);
        m_impl->exiting = true;
        m_impl->exit_code = code;
    }
    m_impl->main_wake.notify_all();
}

void BrowserShell::set_tray_menu(std::vector<TrayMenuItem> items)
{
    std::lock_guard lock(m_impl->menu_mutex);
    m_impl->menu = std::move(items);
}

std::vector<TrayMenuItem> BrowserShell::tray_menu() const
{
    std::lock_guard lock(m_impl->menu_mutex);
    return m_impl->menu;
}

void BrowserShell::set_deep_link_receiver(DeepLinkReceiver receiver)
{
    m_impl->deep_links.set_receiver(std::move(receiver));
}

void BrowserShell::report_deep_links(util::Json urls)
{
    // Queued so that the inbox handles reports on the main thread, whichever thread they come
    // from.
    m_impl->post_main(
        [this, urls = std::move(urls)]() mutable { m_impl->deep_links.report(std::move(urls)); });
}

std::filesystem::path BrowserShell::resource_dir() const
{
    return m_impl->options.resource_dir;
}

std::string BrowserShell::address() const
{
    return fmt::format("http://127.0.0.1:{}/?token={}", m_impl->port.load(), m_impl->token);
}

} // namespace platform
