#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

// What a request to end a program's process came to.
enum class QuitRequest {
    // The signal was delivered; the program decides when it ends.
    sent,
    // The process was gone, or runs another program now: there was nothing to ask.
    gone,
    // This user may not signal it.
    not_allowed,
    // Anything else; `detail` says what.
    failed,
};

struct QuitAnswer {
    QuitRequest request = QuitRequest::failed;
    std::string detail;
};

// This user's processes of one program, found by the program's exact path (through /proc), never
// by searching command lines, so that no other program is matched or signalled.
class ProcessControl {
  public:
    virtual ~ProcessControl() = default;

    // The lowest process id of this user's processes whose executable is `program` (links in
    // the path resolved); none when none runs.
    virtual std::optional<pid_t> find(const std::filesystem::path& program) const = 0;

    // Whether the process is one of this user's and its executable is `program` (links in the
    // path resolved).
    virtual bool runs_program(pid_t pid, const std::filesystem::path& program) const = 0;

    // Whole seconds since the process started; 0 when that cannot be read.
    virtual std::uint64_t elapsed_seconds(pid_t pid) const = 0;

    // Asks the process to end (SIGTERM), only while it still runs `program`.
    virtual QuitAnswer ask_to_quit(pid_t pid, const std::filesystem::path& program) = 0;
};

// The real processes, read from /proc.
std::unique_ptr<ProcessControl> make_process_control();

} // namespace platform
