/*
 * Joins and compares paths by whole components, and decides whether a folder lies below a root
 * once links are followed. Comparing components instead of characters keeps "/data/ab" from
 * counting as under "/data/a". The joining and comparing functions work on text alone, while
 * folder_leads_inside asks the file system, so its answer holds only for that moment.
 */
#include "util/paths.hpp"

#include "util/file.hpp"

#include <algorithm>

namespace fs = std::filesystem;

namespace util {

namespace {

std::string remove_all(std::string text, std::string_view needle)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // The needle must not be empty, or the loop would never advance. Matches are taken from
        // the left: removing ".." from "a...b" leaves "a.b".
        if (text.compare(i, needle.size(), needle) == 0) {
            i += needle.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string without_nul(std::string_view text)
{
    std::string out(text);
    out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
    return out;
}

} // namespace

// A leading slash becomes a component of its own, which keeps absolute and relative paths apart.
// Repeated and trailing slashes vanish: "/a//b/" gives "/", "a", "b".
std::vector<std::string> path_components(std::string_view path)
{
    std::vector<std::string> parts;
    if (!path.empty() && path.front() == '/') {
        parts.emplace_back("/");
    }
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        if (slash > start) {
            parts.emplace_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    return parts;
}

bool is_under_root(std::string_view path, std::string_view root)
{
    auto root_parts = path_components(root);
    auto path_parts = path_components(path);
    // This test also keeps std::equal from reading past the shorter list. A path equal to the root
    // counts as under it, and an empty root matches every path.
    if (root_parts.size() > path_parts.size()) {
        return false;
    }
    return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

std::string clean_relative_path(std::string_view relative)
{
    // NUL characters go first, since removing one from between two dots would form a new "..".
    std::string text = without_nul(relative);
    size_t slashes = text.find_first_not_of('/');
    text.erase(0, slashes == std::string::npos ? text.size() : slashes);
    return remove_all(std::move(text), "..");
}

std::string join_under_root(std::string_view root, std::string_view relative)
{
    std::string joined = path_text(fs::path(root) / clean_relative_path(relative));
    // Removing ".." can leave a leading slash: "../etc" becomes "/etc", and joining an absolute
    // path replaces the root. This check then answers with the root itself.
    if (is_under_root(joined, root)) {
        return joined;
    }
    return std::string(root);
}

std::string path_under_root(const fs::path& path, std::string_view root, std::string_view fallback)
{
    std::string text = path_text(path);
    if (is_under_root(text, root)) {
        return text;
    }
    // The fallback is joined as given, so it must be relative to stay below the root.
    return path_text(fs::path(root) / fallback);
}

bool folder_leads_inside(const fs::path& folder, const fs::path& root)
{
    std::error_code ec;
    fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec || root.empty()) {
        return false;
    }
    // Where the existing part of the path ends, a link that leads nowhere yet could be made to
    // lead anywhere: it counts as leading out.
    fs::path probe;
    for (const auto& part : fs::absolute(folder, ec)) {
        probe /= part;
        auto type = fs::symlink_status(probe, ec).type();
        if (type == fs::file_type::not_found) {
            break;
        }
        if (type == fs::file_type::symlink && !fs::exists(probe, ec)) {
            return false;
        }
    }
    fs::path real_folder = fs::weakly_canonical(folder, ec);
    if (ec) {
        return false;
    }
    // What is not made yet is taken as written; a ".." in it must not climb out unseen.
    real_folder = real_folder.lexically_normal();
    real_root = real_root.lexically_normal();
    auto folder_parts = path_components(real_folder.native());
    auto root_parts = path_components(real_root.native());
    // The strict comparison refuses the root itself: for "/srv/team", the folder "/srv/team/x"
    // passes and "/srv/team" does not.
    return folder_parts.size() > root_parts.size() &&
           is_under_root(real_folder.native(), real_root.native()) &&
           std::none_of(folder_parts.begin(), folder_parts.end(),
                        [](const std::string& part) { return part == ".." || part == "."; });
}

bool same_folder(const fs::path& a, const fs::path& b)
{
    auto parts = [](const fs::path& path) {
        auto components = path_components(path.native());
        // Dropping "." makes "/a/./b/" equal "/a/b"; links and ".." are not resolved.
        std::erase(components, ".");
        return components;
    };
    return parts(a) == parts(b);
}

} // namespace util
