#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace util {

namespace detail {
// Lock-order checking for ranked tables; active in debug builds only.
void note_rank_acquired(int rank);
void note_rank_released(int rank);
} // namespace detail

// A value that can only be reached while its own lock is held: lock() answers a handle that
// holds the lock for as long as it lives.
//
// A positive `Rank` places the table in a lock order: a thread that holds a table of rank r
// may only take tables of higher rank. Debug builds stop the process on a violation.
template <class T, int Rank = 0>
class Guarded {
public:
    static_assert(Rank >= 0 && Rank < 64, "ranks are bits of a 64-bit mask");

    class Handle {
    public:
        explicit Handle(Guarded& owner) : m_lock(owner.m_mutex), m_value(&owner.m_value)
        {
            if constexpr (Rank > 0) {
                detail::note_rank_acquired(Rank);
            }
        }
        ~Handle()
        {
            if constexpr (Rank > 0) {
                if (m_lock.owns_lock()) {
                    detail::note_rank_released(Rank);
                }
            }
        }
        Handle(Handle&& other) noexcept = default;
        Handle& operator=(Handle&&) = delete;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;

        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        std::unique_lock<std::mutex> m_lock;
        T* m_value;
    };

    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    // Takes the lock; the caller holds it until the handle goes away. Never hold it across a
    // wait (a child process, a network call, the main thread).
    [[nodiscard]] Handle lock() { return Handle(*this); }

    // A copy of the value, taken under the lock.
    T snapshot()
    {
        auto handle = lock();
        return *handle;
    }

    // Replaces the value under the lock.
    void replace(T value)
    {
        auto handle = lock();
        *handle = std::move(value);
    }

private:
    std::mutex m_mutex;
    T m_value{};
};

} // namespace util
