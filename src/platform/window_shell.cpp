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

} // namespace platform
