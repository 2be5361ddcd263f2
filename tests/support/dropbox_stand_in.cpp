#include "support/dropbox_stand_in.hpp"

#include "util/file.hpp"

#include <fstream>

namespace fs = std::filesystem;

namespace testing_support {

void DropboxStandIn::install(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    fs::copy_file(DROPBOX_STAND_IN_PROGRAM, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
}

DropboxStandIn::DropboxStandIn(const fs::path& home, std::chrono::milliseconds upload_after,
                               std::vector<std::string> never)
    : m_folder(home / "Dropbox"), m_socket(home / ".dropbox" / "command_socket"),
      m_program(home / ".dropbox-dist" / "dropbox-lnx" / "dropbox")
{
    fs::create_directories(m_folder);
    // The program has to be in place before ChildProgram starts it from that path.
    install(m_program);
    ChildProgram::Options options;
    options.program = m_program;
    options.args = {"--folder",        m_folder.string(), "--socket",
                    m_socket.string(), "--upload-ms",     std::to_string(upload_after.count())};
    for (auto& text : never) {
        options.args.push_back("--never");
        options.args.push_back(std::move(text));
    }
    options.env = ChildProgram::current_environment();
    options.ready = std::regex("ready ([0-9]+)");
    m_child = std::make_unique<ChildProgram>(std::move(options));
}

char process_state(pid_t pid)
{
    auto text = util::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!text) {
        return '?';
    }
    // "pid (name) S ...": the name may hold blanks and brackets, so the state follows the last ')'.
    auto close = text->rfind(')');
    // In "12 (a b) T 1" the last ')' is at 7 and the state at 9; a text ending before that
    // position gives '?'.
    if (close == std::string::npos || close + 2 >= text->size()) {
        return '?';
    }
    return (*text)[close + 2];
}

} // namespace testing_support
