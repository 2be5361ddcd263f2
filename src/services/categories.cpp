/*
 * Finds helper programs in the running executable's folder, with a check of the file's contents
 * that keeps a script of the same name from being taken for the program.
 */
#include "services/categories.hpp"

#include "util/file.hpp"

namespace services::categories {

std::optional<std::filesystem::path> program_beside(const std::optional<std::filesystem::path>& exe_dir,
                                                    const char* name)
{
    if (!exe_dir) {
        return std::nullopt;
    }
    std::filesystem::path candidate = *exe_dir / name;
    auto bytes = util::read_file(candidate);
    // An unreadable file and a script give the same answer, none, so a caller can't tell them
    // apart.
    if (!bytes || bytes->starts_with("#!")) {
        return std::nullopt;
    }
    return candidate;
}

std::optional<std::filesystem::path> scene_classifier_path(const std::optional<std::filesystem::path>& exe_dir)
{
    return program_beside(exe_dir, "vistrel");
}

} // namespace services::categories
