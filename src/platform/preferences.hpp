#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// One top-level value of a property-list preference file (XML or binary), as the one-line text
// a preference reader prints for it: a string as it stands, an integer or real in decimal, a
// boolean as "true" or "false". The empty text when the file cannot be read or parsed, when the
// key is missing, and for values without a one-line form (arrays, dictionaries, data, dates).
std::string read_preference_text(const std::filesystem::path& file, std::string_view key);

} // namespace platform
