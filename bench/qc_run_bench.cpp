// A QC run whose script prints 200,000 lines as fast as it can, through the real program's
// browser shell while the page's event stream is read and `jobs_list` is asked every 100 ms:
// every line reaches the run's log, the run is finished within 1 s of its script's end,
// `jobs_list` answers in under 50 ms at the 99th percentile throughout, and the program's
// resident memory grows by under 50 MB.
#include "support/editing_tools_fixtures.hpp"
#include "support/event_listener.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/core.h>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_lines = 200'000;
const fs::path k_bench_data = ".local/share/io.palomexhq.vezedovi";

// Resident memory of a process, in kB.
long resident_kb(pid_t pid)
{
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// What a run's log holds: the script's lines it kept, and those its cut line says it left out
// (a run's log keeps the start and the end of a long output).
struct LogCount {
    std::size_t kept = 0;
    std::size_t left_out = 0;
};

LogCount lines_in(const fs::path& file)
{
    static const std::regex cut(R"(^\[palomex\] (\d+) lines \(\d+ bytes\) of output were left out)");
    LogCount count;
    std::ifstream in(file, std::ios::binary);
    std::smatch found;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, found, cut)) {
            count.left_out += std::stoul(found[1].str());
        } else {
            ++count.kept;
        }
    }
    return count;
}

// Milliseconds since the epoch of a file's modification.
std::int64_t modified_ms(const fs::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

} // namespace

int main()
{
    testing_support::TempDir home;
    fs::path scripts = home / "scripts";
    fs::path ended = home / "script-ended";
    testing_support::put_fake_script(
        scripts, "run-qc.py",
        {{"stdout", {"[qc] scanned: 200000 photos"}},
         {"repeat", {{"text", "[qc] IMG_{i}.jpg: level (0.1°)"}, {"count", k_lines}}},
         {"files", {{{"path", ended.string()}, {"content", "ended"}}}}});
    fs::path shoot = home / "Dropbox" / "Bench Shoot";
    testing_support::write_text(shoot / "IMG_0.jpg", "jpeg");
    fs::path python = home / "bin" / "python3";
    testing_support::write_text(python,
                                "#!/bin/sh\ncase \"$2\" in\n  \"import importlib.util, sys\"*) exit 0;;\n"
                                "esac\nexec /usr/bin/python3 \"$@\"\n");
    fs::permissions(python, fs::perms::owner_all);
    testing_support::PalomexProcess palomex(
        home.path(), {{"PALOMEX_QC_PYTHON", python.string()}, {"PALOMEX_QC_SCRIPTS", scripts.string()}});
    testing_support::EventListener page(palomex);

    // Settled after start-up, before the run.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long rss_before = resident_kb(palomex.pid());
    long rss_peak = rss_before;
    auto started = palomex.invoke("qc_run_folder", {{"folder", shoot.string()}, {"dryRun", true}});
    if (started.status != 200) {
        fmt::print("qc_run_folder failed: {}\n{}\n", started.body.dump(), palomex.stderr_text());
        return 1;
    }
    std::string id = started.body.get<std::string>();
    std::vector<double> ms;
    util::Json run;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
        auto asked = Clock::now();
        auto jobs = palomex.invoke("jobs_list");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        rss_peak = std::max(rss_peak, resident_kb(palomex.pid()));
        auto found = std::find_if(jobs.body.begin(), jobs.body.end(),
                                  [&](const util::Json& job) { return job.value("id", "") == id; });
        if (found != jobs.body.end() && found->value("status", "") != "running") {
            break;
        }
        std::this_thread::sleep_until(asked + std::chrono::milliseconds(100));
    }
    auto status = palomex.invoke("qc_status");
    for (const auto& recent : status.body["recent"]) {
        if (recent["id"] == id) {
            run = recent;
        }
    }
    if (run.is_null() || run["status"] != "done") {
        fmt::print("the run did not finish: {}\n{}\n", run.dump(), palomex.stderr_text());
        return 1;
    }
    auto finished_ms = util::parse_rfc3339_ms(run["finishedAt"].get<std::string>());
    std::int64_t lag_ms = finished_ms ? *finished_ms - modified_ms(ended) : -1;
    LogCount logged = lines_in(run["logPath"].get<std::string>());
    std::sort(ms.begin(), ms.end());
    double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    auto events = page.wait_for("qc:update", "", std::chrono::seconds(1));
    auto progress_events = std::count_if(events.begin(), events.end(),
                                         [](const util::Json& e) { return e["event"] == "qc:progress"; });

    fmt::print("QC run of a script printing {} lines, jobs_list every 100 ms through the browser shell:\n",
               k_lines + 1);
    fmt::print("  log lines: {} kept and {} counted as left out, of {} (target: all)\n", logged.kept,
               logged.left_out, k_lines + 1);
    fmt::print("  run finished {} ms after the script's last write (target: within 1,000 ms)\n", lag_ms);
    fmt::print(
        "  jobs_list: {} answers, median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms (target: p99 under 50 ms)\n",
        ms.size(), ms.empty() ? 0.0 : ms[ms.size() / 2], p99, ms.empty() ? 0.0 : ms.back());
    fmt::print("  resident memory: {} MB before, {} MB at most, grew {:.1f} MB (target: under 50 MB)\n",
               rss_before / 1024, rss_peak / 1024, (rss_peak - rss_before) / 1024.0);
    fmt::print("  qc:progress events to the page: {} for {} lines\n", progress_events, k_lines + 1);
    bool met = logged.kept + logged.left_out == static_cast<std::size_t>(k_lines + 1) && lag_ms >= 0 &&
               lag_ms <= 1000 && p99 < 50 && rss_peak - rss_before < 50 * 1024;
    fmt::print("  {}\n", met ? "all targets met" : "TARGETS MISSED");
    (void)palomex.invoke("quit_app");
    (void)palomex.wait_exit(std::chrono::seconds(10));
    // A missed target fails the benchmark, so that its status says so as well as its lines.
    return met ? 0 : 1;
}
