#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Where a booked shoot's files go under the destination root, and the name it goes by.
namespace services::shoot_folder {

// How shoot folders sit below the destination root.
enum class ShootLayout {
    // The service's whole folder path is kept below the root.
    full_path,
    // Only the folder's last name, inside "Source" (imports go to the import root).
    in_source,
};

// The shoot folder of a booking under a root, from its service folder: the source path when
// given, else the folder path, cleaned as util::clean_relative_path does. Not tested against the
// root here.
std::filesystem::path source_relative_path(std::string_view source_path, std::string_view folder_path,
                                           std::string_view root, ShootLayout layout);

// A shoot's short display name: the text before " - " and before the first comma, trimmed.
std::string short_name(std::string_view name);

} // namespace services::shoot_folder
