#include "services/scan/scan_progress.hpp"

#include "services/app/app.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/core.h>
#include <mutex>
#include <string_view>

namespace services::scan {

namespace {

thread_local std::uint64_t t_turn = 0;

// The latest scan's turn and how far it has said it is: its phase's place in the scan's order
// and the share of that phase done.
struct ScanVoice {
    std::mutex mutex;
    std::uint64_t latest = 0;
    int phase = -1;
    double share = 0;
};

constexpr std::array<std::string_view, 5> k_phase_order = {"scanning", "reading-exif", "fetching-bookings",
                                                           "matching", "sorting"};

int phase_place(std::string_view phase)
{
    auto it = std::find(k_phase_order.begin(), k_phase_order.end(), phase);
    return it == k_phase_order.end() ? -1 : static_cast<int>(it - k_phase_order.begin());
}

} // namespace

ScanTurn::ScanTurn(App& app) : m_outer(t_turn)
{
    auto& voice = app.state<ScanVoice>();
    std::lock_guard lock(voice.mutex);
    m_turn = ++voice.latest;
    voice.phase = -1;
    voice.share = 0;
    t_turn = m_turn;
}

ScanTurn::~ScanTurn()
{
    t_turn = m_outer;
}

std::uint64_t ScanTurn::of_this_thread()
{
    return t_turn;
}

bool scan_may_speak(App& app, std::uint64_t turn)
{
    auto& voice = app.state<ScanVoice>();
    std::lock_guard lock(voice.mutex);
    return turn == 0 || turn == voice.latest;
}

void emit_scan_progress(App& app, const ScanProgress& progress, std::uint64_t turn)
{
    {
        auto& voice = app.state<ScanVoice>();
        std::lock_guard lock(voice.mutex);
        if (turn != voice.latest && turn != 0) {
            return;
        }
        const int phase = phase_place(progress.phase);
        const double share =
            progress.total > 0 ? std::min(1.0, static_cast<double>(progress.current) / progress.total) : 0.0;
        // Only a scan's own progress is held to what it has said.
        if (turn != 0 && phase >= 0) {
            if (phase < voice.phase || (phase == voice.phase && share < voice.share)) {
                return;
            }
            voice.phase = phase;
            voice.share = share;
        }
    }
    app.emit("scan:progress", util::Json{{"phase", progress.phase},
                                         {"current", progress.current},
                                         {"total", progress.total},
                                         {"message", progress.message}});
}

void emit_exif_progress(App& app, std::size_t done, std::size_t total, std::uint64_t turn)
{
    emit_scan_progress(
        app, {"reading-exif", done, total, fmt::format("Reading timestamps... ({}/{})", done, total)}, turn);
}

void emit_sorting_progress(App& app, std::uint64_t n, std::uint64_t turn)
{
    // The sort counts in thousandths of its work, not in photos: a share of 1000 in the words
    // would read as 1000 photos on a card of 57, so they give it as a percentage.
    const std::uint64_t percent = std::min<std::uint64_t>(n, 1000) / 10;
    emit_scan_progress(
        app, {"sorting", n, 1000, fmt::format("Sorting interiors from exteriors... ({}%)", percent)}, turn);
}

void sorting_progress(App& app, double p)
{
    double share = std::clamp(0.35 + 0.65 * p, 0.0, 1.0);
    if (std::isnan(share)) {
        share = 0.35;
    }
    emit_sorting_progress(app, static_cast<std::uint64_t>(share * 1000));
}

} // namespace services::scan
