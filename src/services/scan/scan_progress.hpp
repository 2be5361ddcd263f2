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

// The one scan that speaks to the page: each scan takes the turn as it begins, on the thread
// that runs it, and an earlier scan still going (its card taken out and put back, say) says
// nothing more: no progress, no result, no failure. Turns are numbered from 1; 0 is no scan.
class ScanTurn {
  public:
    explicit ScanTurn(App& app);
    ~ScanTurn();
    ScanTurn(const ScanTurn&) = delete;
    ScanTurn& operator=(const ScanTurn&) = delete;

    // The turn of the scan this thread runs, 0 on any other thread.
    static std::uint64_t of_this_thread();

  private:
    std::uint64_t m_turn;
    std::uint64_t m_outer;
};

// Whether the scan of `turn` is the latest to have begun (any turn but 0).
bool scan_may_speak(App& app, std::uint64_t turn = ScanTurn::of_this_thread());

// Any thread: sends "scan:progress" {phase, current, total, message} for the scan of `turn`.
// Progress that would go back from what the latest scan has said (an earlier phase, or less of
// the same one) is not sent: the page's bar never runs backwards.
void emit_scan_progress(App& app, const ScanProgress& progress,
                        std::uint64_t turn = ScanTurn::of_this_thread());
// Any thread: "reading-exif" with "Reading timestamps... (done/total)".
void emit_exif_progress(App& app, std::size_t done, std::size_t total,
                        std::uint64_t turn = ScanTurn::of_this_thread());
// Any thread: "sorting" with n of 1000, said as a percentage.
void emit_sorting_progress(App& app, std::uint64_t n, std::uint64_t turn = ScanTurn::of_this_thread());
// Any thread: the scene sort's preview phase (p from 0 to 1) as the part of the sorting
// progress from 350 to 1000.
void sorting_progress(App& app, double p);

} // namespace services::scan
