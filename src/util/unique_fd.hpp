/*
 * Keeps one owner per descriptor: a move empties its source through release(), and reset() closes
 * whatever is still held.
 */
#pragma once

#include <unistd.h>
#include <utility>

namespace util {

// A file descriptor that is closed when it goes away.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // The caller now owns the result; the destructor then finds -1 and closes nothing.
    int release() { return std::exchange(m_fd, -1); }
    // The new fd must not be the one already held, since that is closed first.
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

  private:
    int m_fd;
};

} // namespace util
