#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A loopback port where a new connection is never set up: the socket listens but never
// accepts, and its one-place backlog is already taken, so the kernel drops every further
// handshake and a client waits until its own time-out.
class StalledListener {
  public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    // "http://127.0.0.1:{port}"
    std::string origin() const;

  private:
    int m_listener = -1;
    int m_port = 0;
    // Connections that fill the backlog.
    std::vector<int> m_fillers;
};

} // namespace testing_support
