/*
 * Writes a shell script named python3 that either hangs or hands over to the system's Python, and
 * keeps track of the hung processes. Each hung run appends its own id and its child's to a list
 * file, which hung() reads afresh at each call. Waiting and the clean-up in the destructor both go
 * by that file, so the folder has to outlast the object.
 */
#include "support/hanging_python.hpp"

#include "support/dropbox_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace testing_support {

HangingPython::HangingPython(const fs::path& folder, const std::vector<std::string>& words)
    : m_program(folder / "python3"), m_list(folder / "hung.txt")
{
    std::string hang = "hang=1\n";
    if (!words.empty()) {
        std::string listed;
        for (const auto& w : words) {
            // The script looks for the word with a space on either side, so "scan" in the list
            // does not make "rescan" hang.
            listed += " " + w;
        }
        // The command word follows the script, after the interpreter's options.
        hang = "word=; script=\n"
               "for a in \"$@\"; do\n"
               "  if [ -n \"$script\" ]; then word=$a; break; fi\n"
               "  case \"$a\" in -*) ;; *) script=$a ;; esac\n"
               "done\n"
               "case \"" +
               listed + " \" in *\" $word \"*) hang=1 ;; esac\n";
    }
    // `$$` is the shell and `$!` its sleep, and `wait` keeps the shell running beside it. The
    // `exec` replaces the shell, so a run that does not hang keeps its process id and gives
    // Python's own exit status.
    write_text(m_program, "#!/bin/sh\n" + hang +
                              "if [ -n \"$hang\" ]; then\n"
                              "  sleep 600 &\n"
                              "  echo \"$$ $!\" >> '" +
                              m_list.string() +
                              "'\n"
                              "  wait\n"
                              "  exit 1\n"
                              "fi\n"
                              "exec /usr/bin/python3 \"$@\"\n");
    fs::permissions(m_program, fs::perms::owner_all);
}

HangingPython::~HangingPython()
{
    // The child is killed by its own listed id, since killing the shell would leave its sleep
    // running.
    for (pid_t pid : hung()) {
        if (!has_ended(pid)) {
            ::kill(pid, SIGKILL);
        }
    }
}

std::vector<pid_t> HangingPython::hung() const
{
    std::vector<pid_t> out;
    std::ifstream in(m_list);
    // Reading fails at once when no run has made the file yet, which gives an empty list.
    for (pid_t pid = 0; in >> pid;) {
        out.push_back(pid);
    }
    return out;
}

bool HangingPython::wait_for_hung(std::size_t count, std::chrono::milliseconds timeout) const
{
    // One hung run lists two ids, so waiting for two runs takes a count of 4.
    return eventually([&] { return hung().size() >= count; }, timeout, std::chrono::milliseconds(20));
}

bool has_ended(pid_t pid)
{
    char state = process_state(pid);
    return state == '?' || state == 'Z';
}

bool all_end_within(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout)
{
    return eventually([&] { return std::all_of(pids.begin(), pids.end(), has_ended); }, timeout,
                      std::chrono::milliseconds(20));
}

} // namespace testing_support
