#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string_view>

namespace util {

// A folder that only this user can enter (mode 0700), made fresh under a parent folder with an
// unpredictable name, so that nobody can plant files or links in it beforehand. It is removed
// with everything in it when the object goes away.
class PrivateFolder {
  public:
    // Makes "<parent>/<prefix>XXXXXX". Fails with the system's explanation.
    static Result<PrivateFolder> create(const std::filesystem::path& parent, std::string_view prefix);

    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    const std::filesystem::path& path() const { return m_path; }

  private:
    explicit PrivateFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    void remove();

    std::filesystem::path m_path;
};

// The system's folder for temporary files: TMPDIR when it names a folder, else "/tmp".
std::filesystem::path system_temp_folder();

} // namespace util
