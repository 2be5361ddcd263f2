#include "platform/window_shell.hpp"

#include <mutex>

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

} // namespace platform
