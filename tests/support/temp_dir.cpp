/*
 * Gives tests a private folder and small helpers to write, read and list files in it. Removal on
 * destruction ignores errors, so a failed clean-up doesn't throw out of a destructor.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "palomex-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder, so the pattern holds
    // the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // A test may have taken rights away from the folder itself; without them its entries could not
    // be removed.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

void write_text(const fs::path& path, std::string_view text)
{
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty text, just like an empty file.
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> files_in(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified, so sorting makes the result comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testing_support
