#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace services {

// Moves a file or folder to a new name; a parameter where the swap of a whole set depends on
// one rename, so that a test can make that one fail.
using RenamePath =
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The system's rename.
std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace services
