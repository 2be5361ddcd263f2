#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The components of a path: a leading "/" when it has one, then the names between
// separators (empty names ignored, so doubled and trailing separators make no difference).
std::vector<std::string> path_components(std::string_view path);

// True when the root's components are the first components of the path. The root itself
// lies under the root, the empty root holds every path, and a sibling that merely shares a
// text prefix ("/a/Dropbox2" for "/a/Dropbox") does not count.
bool is_under_root(std::string_view path, std::string_view root);

// A relative path from the service or a card, cleaned: NUL characters removed, then every
// leading "/", then every "..", left to right without overlap. The result may still begin
// with "/"; callers rely on the root test, not on the cleaning alone.
std::string clean_relative_path(std::string_view relative);

// The cleaned relative path joined to the root; the root itself when the join would leave it.
std::string join_under_root(std::string_view root, std::string_view relative);

// The path when it lies under the root, else the root joined with the fallback name.
std::string path_under_root(const std::filesystem::path& path, std::string_view root,
                            std::string_view fallback);

// True when the folder leads strictly below the root once every link is followed: in the part
// of its path that exists and in the root's own path; a part not made yet counts by the folder
// it would be made in. A folder that leads to the root itself, outside it, or whose path
// cannot be followed is false. Every folder written into where others may have put links is
// tested so, before it is made and again once it exists.
bool folder_leads_inside(const std::filesystem::path& folder, const std::filesystem::path& root);

// Whether two paths name the same folder, part by part ("a//b/" and "a/./b" are "a/b").
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace util
