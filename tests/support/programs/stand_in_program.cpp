// A compiled stand-in for the programs the scene sort starts (a script is refused as the
// classifier). It does what the file "<its own path>.behaviour" says, one instruction a line:
//   log PATH          append one line: its arguments and OUT, tab-separated, and the mode of
//                     OUT's folder
//   sleep_ms N        wait first
//   stderr TEXT       write TEXT and a newline to standard error
//   write TEXT        write TEXT to the file OUT names
//   classify          write labels to OUT: for each argument that can be read, its stem maps to
//                     the JSON object after "labels=" in the file's bytes, or to {} without one
//   flood N           write N bytes to standard output
//   fds PATH          write the descriptors it was started with, other than 0, 1 and 2, to PATH
//   exit N            end with status N (0 without the line)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path, bool& ok)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    ok = static_cast<bool>(in) || in.eof();
    return s.str();
}

std::string out_path()
{
    const char* out = std::getenv("OUT");
    return out != nullptr ? out : "labels.json";
}

void append_log(const std::string& log, int argc, char** argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        line += std::string(argv[i]) + "\t";
    }
    line += "OUT=" + out_path();
    struct stat st {};
    fs::path folder = fs::path(out_path()).parent_path();
    if (::stat(folder.c_str(), &st) == 0) {
        std::ostringstream mode;
        mode << std::oct << (st.st_mode & 07777);
        line += "\tmode=" + mode.str();
    }
    std::ofstream(log, std::ios::app) << line << "\n";
}

nlohmann::json classify(int argc, char** argv)
{
    nlohmann::json out = nlohmann::json::object();
    for (int i = 1; i < argc; ++i) {
        bool ok = false;
        std::string bytes = read_all(argv[i], ok);
        if (!ok || !fs::is_regular_file(argv[i])) {
            continue;
        }
        nlohmann::json labels = nlohmann::json::object();
        if (auto at = bytes.find("labels="); at != std::string::npos) {
            auto end = bytes.find('}', at);
            labels = nlohmann::json::parse(bytes.substr(at + 7, end - at - 6));
        }
        out[fs::path(argv[i]).stem().string()] = labels;
    }
    return out;
}

void flood(unsigned long long count)
{
    std::string block(65536, 'x');
    while (count > 0) {
        auto n = std::min<unsigned long long>(count, block.size());
        if (std::fwrite(block.data(), 1, n, stdout) != n) {
            return;
        }
        count -= n;
    }
    std::fflush(stdout);
}

// Asked one by one, so that listing them opens none.
std::string open_descriptors()
{
    std::string out;
    for (int fd = 3; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            out += std::to_string(fd) + "\n";
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    bool ok = false;
    std::istringstream behaviour(read_all(std::string(argv[0]) + ".behaviour", ok));
    int status = 0;
    for (std::string line; std::getline(behaviour, line);) {
        auto space = line.find(' ');
        std::string word = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "log") {
            append_log(rest, argc, argv);
        } else if (word == "sleep_ms") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
        } else if (word == "stderr") {
            std::cerr << rest << "\n";
        } else if (word == "write") {
            std::ofstream(out_path(), std::ios::binary) << rest;
        } else if (word == "classify") {
            std::ofstream(out_path(), std::ios::binary) << classify(argc, argv).dump();
        } else if (word == "flood") {
            flood(std::stoull(rest));
        } else if (word == "fds") {
            std::string open = open_descriptors(); // before the report's own file is open
            std::ofstream(rest) << open;
        } else if (word == "exit") {
            status = std::stoi(rest);
        }
    }
    return status;
}
