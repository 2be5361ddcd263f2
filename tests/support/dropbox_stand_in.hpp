#pragma once

#include "support/child_program.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// The stand-in Dropbox daemon, installed where the application looks for the user's client
// ("<home>/.dropbox-dist/dropbox-lnx/dropbox") and serving its command socket: a file below
// "<home>/Dropbox" counts as uploaded once the daemon has run for `upload_after` since it first
// saw the file; a stopped daemon uploads nothing. Files whose names hold one of the `never`
// texts never upload.
class DropboxStandIn {
  public:
    DropboxStandIn(const std::filesystem::path& home, std::chrono::milliseconds upload_after,
                   std::vector<std::string> never = {});
    pid_t pid() const { return m_child->pid(); }
    const std::filesystem::path& folder() const { return m_folder; }
    const std::filesystem::path& socket() const { return m_socket; }
    const std::filesystem::path& program() const { return m_program; }

    // Copies the stand-in program to `path` (any other place: a process that is not the client).
    static void install(const std::filesystem::path& path);

  private:
    std::filesystem::path m_folder;
    std::filesystem::path m_socket;
    std::filesystem::path m_program;
    std::unique_ptr<ChildProgram> m_child;
};

// The state letter of a process in /proc/<pid>/stat ("T" when stopped), or '?' when gone.
char process_state(pid_t pid);

} // namespace testing_support
