#pragma once

#include <csignal>

namespace util {

// Writing to a closed pipe must fail with EPIPE, not kill the process. The program calls it
// once at start; the library does not rely on it (below).
void ignore_sigpipe();

// Holds SIGPIPE off this thread for the guard's life, so that a write to a child that has
// gone fails with EPIPE whatever the process does with the signal. A SIGPIPE raised meanwhile
// is taken off before the thread's old mask comes back.
class SigpipeBlock {
  public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t m_old;
    bool m_was_blocked = false;
};

} // namespace util
