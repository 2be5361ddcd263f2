#include "platform/browser_shell.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fmt/core.h>
#include <future>
#include <httplib.h>
#include <list>
#include <mutex>
#include <thread>

namespace platform {

namespace {

constexpr auto k_keepalive = std::chrono::seconds(15);
constexpr std::size_t k_http_threads = 64;
constexpr std::size_t k_max_queued_events = 10000;

// The events waiting for one listening page.
struct EventClient {
    std::deque<std::string> queue;
    bool closed = false;
};

} // namespace

struct BrowserShell::Impl {
    BrowserShellOptions options;
    std::string token = util::random_token(32);
    httplib::Server server;
    std::thread server_thread;
    int port = 0;

    CommandHandler handler;

    std::mutex main_mutex;
    std::condition_variable main_wake;
    std::deque<std::function<void()>> main_queue;
    bool exiting = false;
    int exit_code = 0;

    mutable std::mutex menu_mutex;
    std::vector<TrayMenuItem> menu;
    DeepLinkInbox deep_links;

    std::mutex event_mutex;
    std::condition_variable event_wake;
    std::list<std::shared_ptr<EventClient>> clients;

    bool host_allowed(const httplib::Request& req) const
    {
        std::string host = req.get_header_value("Host");
        return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
    }

    bool origin_allowed(const httplib::Request& req) const
    {
        if (!req.has_header("Origin")) {
            return true; // not a browser page, or a same-origin navigation
        }
        std::string origin = req.get_header_value("Origin");
        return origin == fmt::format("http://127.0.0.1:{}", port) ||
               origin == fmt::format("http://localhost:{}", port);
    }

    bool token_ok(const httplib::Request& req) const
    {
        std::string given = req.has_header("X-Palomex-Token") ? req.get_header_value("X-Palomex-Token")
                                                              : req.get_param_value("token");
        return util::constant_time_equal(given, token);
    }

    void post_main(std::function<void()> work)
    {
        {
            std::lock_guard lock(main_mutex);
            main_queue.push_back(std::move(work));
        }
        main_wake.notify_one();
    }

    static void answer(httplib::Response& res, const util::Result<util::Json>& result)
    {
        if (result) {
            res.status = 200;
            res.set_content(util::dump_json(*result), "application/json");
        } else {
            res.status = 400;
            res.set_content(util::dump_json(util::Json(result.error())), "application/json");
        }
    }

    void handle_invoke(const httplib::Request& req, httplib::Response& res)
    {
        std::string name = req.matches[1];
        util::Json args = util::Json::object();
        if (!req.body.empty()) {
            auto parsed = util::parse_json_strict(req.body);
            if (!parsed || !parsed->is_object()) {
                answer(res, util::fail("The arguments must be one JSON object."));
                return;
            }
            args = std::move(*parsed);
        }
        auto promise = std::make_shared<std::promise<util::Result<util::Json>>>();
        auto future = promise->get_future();
        Reply reply([promise](util::Result<util::Json> r) { promise->set_value(std::move(r)); });
        post_main([this, name, args = std::move(args), reply]() mutable {
            CommandMessage message{name, std::move(args), reply};
            bool handled = handler && handler(message);
            if (!handled) {
                reply.fail(fmt::format("Command {} not found", name));
            }
        });
        // The loop may end while a command is in flight; the request must not outlive it.
        while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            std::lock_guard lock(main_mutex);
            if (exiting) {
                res.status = 503;
                res.set_content("Palomex is quitting", "text/plain");
                return;
            }
        }
        answer(res, future.get());
    }

    void handle_events(httplib::Response& res)
    {
        auto client = std::make_shared<EventClient>();
        {
            std::lock_guard lock(event_mutex);
            clients.push_back(client);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, client](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(event_mutex);
                if (client->queue.empty() && !client->closed) {
                    event_wake.wait_for(lock, k_keepalive,
                                        [&] { return !client->queue.empty() || client->closed; });
                }
                if (client->closed) {
                    return false;
                }
                std::deque<std::string> batch;
                batch.swap(client->queue);
                lock.unlock();
                if (batch.empty()) {
                    batch.emplace_back(": keepalive\n\n");
                }
                for (const auto& chunk : batch) {
                    if (!sink.write(chunk.data(), chunk.size())) {
                        return false;
                    }
                }
                return true;
            },
            [this, client](bool) {
                std::lock_guard lock(event_mutex);
                clients.remove(client);
            });
    }

    void install_routes()
    {
        server.new_task_queue = [] { return new httplib::ThreadPool(k_http_threads); };
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (!host_allowed(req) || !origin_allowed(req)) {
                res.status = 403;
                res.set_content("Forbidden", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            bool needs_token = req.path.starts_with("/invoke/") || req.path == "/events";
            if (needs_token && !token_ok(req)) {
                res.status = 401;
                res.set_content("Unauthorized", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Post(R"(/invoke/([A-Za-z0-9_]+))",
                    [this](const httplib::Request& req, httplib::Response& res) { handle_invoke(req, res); });
        server.Get("/events",
                   [this](const httplib::Request&, httplib::Response& res) { handle_events(res); });
        server.set_mount_point("/", options.frontend_dir.string());
    }

    void close_clients()
    {
        std::lock_guard lock(event_mutex);
        for (auto& c : clients) {
            c->closed = true;
        }
        event_wake.notify_all();
    }
};

BrowserShell::BrowserShell(BrowserShellOptions options) : m_impl(std::make_unique<Impl>())
{
    m_impl->options = std::move(options);
    m_impl->install_routes();
}

BrowserShell::~BrowserShell()
{
    m_impl->close_clients();
    m_impl->server.stop();
    if (m_impl->server_thread.joinable()) {
        m_impl->server_thread.join();
    }
}

void BrowserShell::set_command_handler(CommandHandler handler)
{
    m_impl->handler = std::move(handler);
}

int BrowserShell::run(std::function<void()> on_start)
{
    Impl& s = *m_impl;
    s.port = s.options.port == 0 ? s.server.bind_to_any_port("127.0.0.1")
                                 : (s.server.bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1);
    if (s.port <= 0) {
        util::log("shell", "could not listen on 127.0.0.1");
        return 1;
    }
    s.server_thread = std::thread([&s] { s.server.listen_after_bind(); });
    // A stop that comes before the server's loop has begun is lost, and the join at the end
    // would then wait for ever; so the loop must be up before anything can ask for the exit.
    while (!s.server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("Palomex is running at %s\n", address().c_str());
    std::fflush(stdout);

    if (on_start) {
        on_start();
    }
    std::unique_lock lock(s.main_mutex);
    while (true) {
        s.main_wake.wait(lock, [&] { return s.exiting || !s.main_queue.empty(); });
        if (s.exiting) {
            break;
        }
        auto work = std::move(s.main_queue.front());
        s.main_queue.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }
    int code = s.exit_code;
    lock.unlock();
    s.close_clients();
    s.server.stop();
    s.server_thread.join();
    return code;
}

void BrowserShell::run_on_main(std::function<void()> work)
{
    m_impl->post_main(std::move(work));
}

void BrowserShell::emit(std::string_view event, util::Json payload)
{
    util::Json message = {{"event", event}, {"payload", std::move(payload)}};
    std::string chunk = "data: " + util::dump_json(message) + "\n\n";
    std::lock_guard lock(m_impl->event_mutex);
    for (auto& c : m_impl->clients) {
        // A page that stopped reading must not make the process grow without bound.
        if (c->queue.size() < k_max_queued_events) {
            c->queue.push_back(chunk);
        }
    }
    m_impl->event_wake.notify_all();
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
    m_impl->post_main(
        [this, urls = std::move(urls)]() mutable { m_impl->deep_links.report(std::move(urls)); });
}

std::filesystem::path BrowserShell::resource_dir() const
{
    return m_impl->options.resource_dir;
}

std::string BrowserShell::address() const
{
    return fmt::format("http://127.0.0.1:{}/?token={}", m_impl->port, m_impl->token);
}

} // namespace platform
