#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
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
template <class T, int Rank = 0> class Guarded {
  public:
    static_assert(Rank >= 0 && Rank < 64, "ranks are bits of a 64-bit mask");

    class Handle {
      public:
        // The order is checked before the wait, so a debug build stops on the violation
        // instead of deadlocking on it.
        explicit Handle(Guarded& owner) : m_lock((note_acquire(), owner.m_mutex)), m_value(&owner.m_value) {}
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
        static void note_acquire()
        {
            if constexpr (Rank > 0) {
                detail::note_rank_acquired(Rank);
            }
        }

        std::unique_lock<std::mutex> m_lock;
        T* m_value;
    };

    using value_type = T;
    static constexpr int rank = Rank;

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

namespace detail {
template <class... Tables> constexpr bool strictly_ascending_ranks()
{
    // A leading 0 stands before the first table: every rank must exceed the one before it.
    constexpr int ranks[] = {0, Tables::rank...};
    for (std::size_t i = 1; i <= sizeof...(Tables); ++i) {
        if (ranks[i] <= ranks[i - 1]) {
            return false;
        }
    }
    return sizeof...(Tables) > 0;
}
} // namespace detail

// Several ranked tables held together: taken in ascending rank, released in descending rank.
// Unpacks into references to the values: `auto [a, b] = util::lock_in_order(t1, t2);`.
template <class... Tables> class LockSet {
    static_assert(detail::strictly_ascending_ranks<Tables...>(), "tables must be given in ascending rank");

  public:
    explicit LockSet(Tables&... tables) { (emplace(tables), ...); }
    ~LockSet() { release<sizeof...(Tables)>(); }
    LockSet(const LockSet&) = delete;
    LockSet& operator=(const LockSet&) = delete;

    template <std::size_t I> auto& get() const { return **std::get<I>(m_handles); }

  private:
    template <class Table> void emplace(Table& table)
    {
        std::get<std::optional<typename Table::Handle>>(m_handles).emplace(table);
    }

    template <std::size_t N> void release()
    {
        if constexpr (N > 0) {
            std::get<N - 1>(m_handles).reset();
            release<N - 1>();
        }
    }

    std::tuple<std::optional<typename Tables::Handle>...> m_handles;
};

// Takes the tables in the one lock order. The arguments must be given in ascending rank; any
// other order does not compile.
template <class... Tables>
requires(detail::strictly_ascending_ranks<Tables...>())
    [[nodiscard]] LockSet<Tables...> lock_in_order(Tables&... tables)
{
    return LockSet<Tables...>(tables...);
}

} // namespace util

template <class... Tables>
struct std::tuple_size<util::LockSet<Tables...>> : std::integral_constant<std::size_t, sizeof...(Tables)> {
};

template <std::size_t I, class... Tables> struct std::tuple_element<I, util::LockSet<Tables...>> {
    using type = typename std::tuple_element_t<I, std::tuple<Tables...>>::value_type&;
};
