#pragma once

#include <filesystem>
#include <optional>

namespace services::categories {

// The scene classifier `vistrel` beside the running executable, when that file can be read
// whole and is not a script (does not begin with "#!").
std::optional<std::filesystem::path> scene_classifier_path(const std::optional<std::filesystem::path>& exe_dir);

// A program shipped beside the executable, under the same rule.
std::optional<std::filesystem::path> program_beside(const std::optional<std::filesystem::path>& exe_dir,
                                                    const char* name);

} // namespace services::categories
