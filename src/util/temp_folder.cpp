/*
 * Owns a temporary folder through its path: a non-empty path means this object must delete the
 * folder, and a move empties the source so that the folder has one owner.
 */
#include "util/temp_folder.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <stdlib.h>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace util {

Result<PrivateFolder> PrivateFolder::create(const fs::path& parent, std::string_view prefix)
{
    std::string pattern = (parent / fs::path(std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so afterwards the pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(fmt::format("{}: {}", pattern, std::strerror(errno)));
    }
    return PrivateFolder(fs::path(pattern));
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept
{
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

PrivateFolder::~PrivateFolder()
{
    remove();
}

void PrivateFolder::remove()
{
    if (!m_path.empty()) {
        std::error_code ec;
        // The error_code form keeps a failed deletion from throwing out of the destructor or the
        // noexcept move.
        fs::remove_all(m_path, ec);
        m_path.clear();
    }
}

fs::path system_temp_folder()
{
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : folder;
}

} // namespace util
