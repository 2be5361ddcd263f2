/*
 * Sets up fake programs for a test and reads back how they were called. Each copy gets a file
 * beside it with its behaviour lines, headed by one that names the shared log, and runs() splits
 * that log into runs and fields.
 */
#include "support/stand_ins.hpp"

#include <sstream>

namespace fs = std::filesystem;

namespace testing_support {

std::string StandIns::make(const std::string& name, std::string_view behaviour, const fs::path& folder)
{
    const fs::path dir = folder.empty() ? m_dir.path() : folder;
    fs::create_directories(dir);
    const fs::path program = dir / name;
    fs::copy_file(STAND_IN_PROGRAM, program, fs::copy_options::overwrite_existing);
    write_text(program.string() + ".behaviour",
               "log " + (m_dir / "runs.log").string() + "\n" + std::string(behaviour));
    return program.string();
}

std::vector<std::vector<std::string>> StandIns::runs() const
{
    std::vector<std::vector<std::string>> out;
    // Before the first run there is no log; read_text then gives an empty text, and the result is
    // empty.
    std::istringstream log(read_text(m_dir / "runs.log"));
    for (std::string line; std::getline(log, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        // A line "a", tab, "b" becomes the two fields "a" and "b".
        for (std::string field; std::getline(parts, field, '\t');) {
            fields.push_back(field);
        }
        out.push_back(std::move(fields));
    }
    return out;
}

} // namespace testing_support
