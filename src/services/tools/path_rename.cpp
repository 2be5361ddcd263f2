/*
 * Wraps the filesystem rename so that a failure comes back as an error code, not an exception.
 */
#include "services/tools/path_rename.hpp"

namespace services {

std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
}

} // namespace services
