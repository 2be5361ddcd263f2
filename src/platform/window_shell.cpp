/*
 * Holds the parts a window shell shares: one-time replies, links kept until someone receives them,
 * and the lookup of page files. Replies and links change their state under a mutex but call out
 * after releasing it, so a callback may use the same object again without deadlock.
 */
#include "platform/window_shell.hpp"

#include "util/url.hpp"

#include <algorithm>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace platform {

struct Reply::Channel {
    std::mutex mutex;
    Sink sink;
    bool answered = false;
};

Reply::Reply(Sink sink) : m_channel(std::make_shared<Channel>())
{
    m_channel->sink = std::move(sink);
}

void Reply::operator()(util::Result<util::Json> answer) const
{
    Sink sink;
    {
        std::lock_guard lock(m_channel->mutex);
        if (m_channel->answered) {
            return;
        }
        m_channel->answered = true;
        // Moving the sink out also drops the channel's hold on whatever the sink captured, even
        // while copies of the reply live on.
        sink = std::move(m_channel->sink);
    }
    if (sink) {
        sink(std::move(answer));
    }
}

bool Reply::answered() const
{
    std::lock_guard lock(m_channel->mutex);
    return m_channel->answered;
}

void DeepLinkInbox::set_receiver(DeepLinkReceiver receiver)
{
    std::vector<util::Json> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_receiver = receiver;
        waiting.swap(m_waiting);
    }
    for (const auto& urls : waiting) {
        receiver(urls);
    }
}

void DeepLinkInbox::report(util::Json urls)
{
    DeepLinkReceiver receiver;
    {
        std::lock_guard lock(m_mutex);
        if (!m_receiver) {
            m_waiting.push_back(std::move(urls));
            return;
        }
        receiver = m_receiver;
    }
    receiver(urls);
}

std::optional<fs::path> page_file(const fs::path& folder, std::string_view request_path)
{
    // Decoding comes before the split, so an encoded ".." or "/" is judged like a plain one.
    std::string path = util::url::percent_decode(request_path);
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    fs::path relative;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        // Empty parts come from leading or doubled slashes: "/a//b" becomes a/b, and "/" leaves
        // nothing and so names index.html.
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            return std::nullopt;
        }
        relative /= part;
    }
    if (relative.empty()) {
        relative = "index.html";
    }
    fs::path file = folder / relative;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        return std::nullopt;
    }
    // A link inside the page folder must not lead out of it.
    fs::path real = fs::weakly_canonical(file, ec);
    fs::path root = fs::weakly_canonical(folder, ec);
    // Compares whole path components, not text: for root /app/page and file /app/page2/x the match
    // stops at "page", before the root's end, so the file is refused.
    auto [end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (ec || end != root.end()) {
        return std::nullopt;
    }
    return file;
}

} // namespace platform
