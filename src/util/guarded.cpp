#include "util/guarded.hpp"

#include <cstdio>
#include <cstdlib>

namespace util::detail {

#ifndef NDEBUG
namespace {
thread_local std::uint64_t t_held_ranks = 0;
}
#endif

void note_rank_acquired(int rank)
{
#ifndef NDEBUG
    std::uint64_t bit = std::uint64_t{1} << rank;
    // Any held rank at or above this one means the order was broken.
    if ((t_held_ranks & ~(bit - 1)) != 0) {
        std::fprintf(stderr, "lock order violated: table %d taken while holding a later table\n", rank);
        std::abort();
    }
    t_held_ranks |= bit;
#else
    (void)rank;
#endif
}

void note_rank_released(int rank)
{
#ifndef NDEBUG
    t_held_ranks &= ~(std::uint64_t{1} << rank);
#else
    (void)rank;
#endif
}

} // namespace util::detail
