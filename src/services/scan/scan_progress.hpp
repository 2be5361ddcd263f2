#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace services {
class App;
}

// The progress a scan reports to the page while it runs.
namespace services::scan {

// The payload of "scan:progress".
struct ScanProgress {
    std::string phase;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string message;
};

// Any thread: sends "scan:progress" {phase, current, total, message}.
void emit_scan_progress(App& app, const ScanProgress& progress);
// Any thread: "reading-exif" with "Reading timestamps... (done/total)".
void emit_exif_progress(App& app, std::size_t done, std::size_t total);
// Any thread: "sorting" with n of 1000, said as a percentage.
void emit_sorting_progress(App& app, std::uint64_t n);
// Any thread: the scene sort's preview phase (p from 0 to 1) as the part of the sorting
// progress from 350 to 1000.
void sorting_progress(App& app, double p);

} // namespace services::scan
