#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// The text of a golden file in tests/golden, byte for byte.
inline std::string golden_text(std::string_view name)
{
    return read_text(std::filesystem::path(PALOMEX_SOURCE_DIR) / "tests" / "golden" / name);
}

} // namespace testing_support
