/*
 * Guards writes against SIGPIPE, either for the whole process or for one thread during a guard's
 * life.
 */
#include "util/sigpipe.hpp"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace util {

namespace {

sigset_t only_sigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

} // namespace

void ignore_sigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

SigpipeBlock::SigpipeBlock()
{
    sigset_t block = only_sigpipe();
    ::pthread_sigmask(SIG_BLOCK, &block, &m_old);
    m_was_blocked = sigismember(&m_old, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock()
{
    // A signal blocked before the guard existed is the caller's, so it stays pending.
    if (!m_was_blocked) {
        sigset_t pending;
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t set = only_sigpipe();
            timespec now{};
            int saved = errno;
            // The zero timeout polls without waiting; errno is restored so the caller still reads
            // its write's error.
            while (::sigtimedwait(&set, nullptr, &now) < 0 && errno == EINTR) {
            }
            errno = saved;
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

} // namespace util
