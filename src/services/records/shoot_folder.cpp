/*
 * Builds a shoot's folder path by joining the root to a cleaned service path, and cuts a short
 * name from a longer one.
 */
#include "services/records/shoot_folder.hpp"

#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace services::shoot_folder {

fs::path source_relative_path(std::string_view source_path, std::string_view folder_path,
                              std::string_view root, ShootLayout layout)
{
    std::string_view p = source_path.empty() ? folder_path : source_path;
    if (layout == ShootLayout::full_path) {
        return fs::path(root) / util::clean_relative_path(p);
    }
    std::string last;
    // The root itself is passed over, so "/" alone leaves the name empty.
    for (const auto& part : util::path_components(p)) {
        if (part != "/") {
            last = part;
        }
    }
    return fs::path(root) / "Source" / util::clean_relative_path(last);
}

std::string short_name(std::string_view name)
{
    // "Elm House, Leeds - Dusk" becomes "Elm House, Leeds", then "Elm House"; a mark that is not
    // found leaves the text whole.
    name = name.substr(0, name.find(" - "));
    name = name.substr(0, name.find(','));
    return std::string(util::trim(name));
}

} // namespace services::shoot_folder
