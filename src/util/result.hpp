#pragma once

#include <expected>
#include <string>
#include <utility>

namespace util {

// A value, or one plain English sentence for the user saying why there is none.
template <class T> using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string sentence)
{
    return std::unexpected<std::string>(std::move(sentence));
}

} // namespace util

// Propagates a failure to the caller; on success yields the value. The failure keeps its own type,
// so a richer failure passes on whole where the caller's result can hold it.
// (A GNU statement expression; g++ and clang both have it.)
#define PALOMEX_TRY(expr)                                                                                    \
    __extension__({                                                                                          \
        auto&& palomex_try_result_ = (expr);                                                                 \
        if (!palomex_try_result_) {                                                                          \
            return ::std::unexpected(std::move(palomex_try_result_).error());                                \
        }                                                                                                    \
        std::move(palomex_try_result_).value();                                                              \
    })

// The same for a Status (no value).
#define PALOMEX_TRY_STATUS(expr)                                                                             \
    do {                                                                                                     \
        auto&& palomex_try_status_ = (expr);                                                                 \
        if (!palomex_try_status_) {                                                                          \
            return ::std::unexpected(std::move(palomex_try_status_).error());                                \
        }                                                                                                    \
    } while (false)
