// A stand-in for the user's Dropbox daemon, for tests. It serves the daemon's command socket
// and "uploads" every file that appears below its folder once it has run for a while after
// first seeing it; while it is stopped (SIGSTOP) it sees nothing and uploads nothing.
//
//   dropbox --folder DIR --socket PATH [--upload-ms N] [--never TEXT]... [--log PATH]
//
// It answers "icon_overlay_file_status" with "status\tup to date" for an uploaded file,
// "syncing" for a file below DIR not uploaded yet (and for every file whose name holds one of
// the --never texts), and "unwatched" for anything else. With --log it appends one line per
// question: the path asked about and the answer. It prints "ready <pid>" once it listens, and
// ends when its parent does.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    fs::path folder;
    fs::path socket;
    std::chrono::milliseconds upload{300};
    std::vector<std::string> never;
    fs::path log;
};

// Credited running time: a pause in the loop longer than this (the process was stopped)
// counts only this much.
constexpr std::chrono::milliseconds k_tick{20};
constexpr std::chrono::milliseconds k_max_credit{50};

struct Uploads {
    // Running time since each file was first seen.
    std::map<std::string, std::chrono::milliseconds> seen;

    void scan(const Options& o)
    {
        std::error_code ec;
        fs::recursive_directory_iterator it(o.folder, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) {
                seen.try_emplace(it->path().string(), std::chrono::milliseconds(0));
            }
        }
    }

    void credit(std::chrono::milliseconds ran)
    {
        for (auto& [path, age] : seen) {
            age += ran;
        }
    }

    std::string status(const Options& o, const std::string& path) const
    {
        std::string folder = o.folder.string() + "/";
        std::error_code ec;
        if (!path.starts_with(folder) || !fs::is_regular_file(path, ec)) {
            return "unwatched";
        }
        std::string name = fs::path(path).filename().string();
        bool never = std::any_of(o.never.begin(), o.never.end(),
                                 [&](const std::string& t) { return name.find(t) != std::string::npos; });
        auto it = seen.find(path);
        if (never || it == seen.end() || it->second < o.upload) {
            return "syncing";
        }
        return "up to date";
    }
};

Options read_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--folder") {
            o.folder = value;
        } else if (key == "--socket") {
            o.socket = value;
        } else if (key == "--upload-ms") {
            o.upload = std::chrono::milliseconds(std::stol(value));
        } else if (key == "--never") {
            o.never.push_back(value);
        } else if (key == "--log") {
            o.log = value;
        }
    }
    return o;
}

int listen_on(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::remove(path, ec);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        return -1;
    }
    return fd;
}

// The path of one "icon_overlay_file_status" request, read whole; empty for anything else.
std::string read_request(int fd, bool& known)
{
    std::string text;
    char chunk[4096];
    while (text.find("\ndone\n") == std::string::npos) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            known = false;
            return {};
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    known = text.starts_with("icon_overlay_file_status\n");
    auto at = text.find("\npath\t");
    if (!known || at == std::string::npos) {
        return {};
    }
    at += 6;
    return text.substr(at, text.find('\n', at) - at);
}

void answer(int client, const Options& o, const Uploads& uploads)
{
    bool known = false;
    std::string path = read_request(client, known);
    std::string reply;
    if (!known) {
        reply = "notok\nunknown command\ndone\n";
    } else {
        std::string status = uploads.status(o, path);
        reply = "ok\nstatus\t" + status + "\ndone\n";
        if (!o.log.empty()) {
            std::ofstream(o.log, std::ios::app) << path << "\t" << status << "\n";
        }
    }
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

} // namespace

int main(int argc, char** argv)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Options o = read_options(argc, argv);
    int server = listen_on(o.socket);
    if (server < 0 || o.folder.empty()) {
        return 2;
    }
    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    Uploads uploads;
    auto last = Clock::now();
    while (true) {
        pollfd p{server, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(k_tick.count()));
        auto now = Clock::now();
        auto ran = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(now - last), k_max_credit);
        last = now;
        uploads.credit(ran);
        uploads.scan(o);
        if (ready > 0) {
            int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                answer(client, o, uploads);
                ::close(client);
            }
        }
    }
}
