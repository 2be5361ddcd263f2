#include "services/scan/scan_progress.hpp"

#include "services/app/app.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/core.h>

namespace services::scan {

void emit_scan_progress(App& app, const ScanProgress& progress)
{
    app.emit("scan:progress", util::Json{{"phase", progress.phase},
                                         {"current", progress.current},
                                         {"total", progress.total},
                                         {"message", progress.message}});
}

void emit_exif_progress(App& app, std::size_t done, std::size_t total)
{
    emit_scan_progress(
        app, {"reading-exif", done, total, fmt::format("Reading timestamps... ({}/{})", done, total)});
}

void emit_sorting_progress(App& app, std::uint64_t n)
{
    // The sort counts in thousandths of its work, not in photos: a share of 1000 in the words
    // would read as 1000 photos on a card of 57, so they give it as a percentage.
    const std::uint64_t percent = std::min<std::uint64_t>(n, 1000) / 10;
    emit_scan_progress(
        app, {"sorting", n, 1000, fmt::format("Sorting interiors from exteriors... ({}%)", percent)});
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
