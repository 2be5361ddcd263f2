#include "commands/scan.hpp"

#include "commands/registry.hpp"
#include "services/app/app.hpp"
#include "services/scan/iphone.hpp"
#include "services/scan/volumes.hpp"
#include "util/local_time.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/core.h>
#include <map>
#include <set>

namespace commands {

namespace scan {

namespace {

util::Json coordinate(const std::optional<double>& value)
{
    if (!value || !std::isfinite(*value)) {
        return nullptr;
    }
    return *value;
}

} // namespace

void emit_scan_progress(services::App& app, const ScanProgress& progress)
{
    app.emit("scan:progress", util::Json{{"phase", progress.phase},
                                         {"current", progress.current},
                                         {"total", progress.total},
                                         {"message", progress.message}});
}

void emit_exif_progress(services::App& app, std::size_t done, std::size_t total)
{
    emit_scan_progress(
        app, {"reading-exif", done, total, fmt::format("Reading timestamps... ({}/{})", done, total)});
}

void emit_sorting_progress(services::App& app, std::uint64_t n)
{
    emit_scan_progress(
        app, {"sorting", n, 1000, fmt::format("Sorting interiors from exteriors... ({}/{})", n, 1000)});
}

void sorting_progress(services::App& app, double p)
{
    double share = std::clamp(0.35 + 0.65 * p, 0.0, 1.0);
    if (std::isnan(share)) {
        share = 0.35;
    }
    emit_sorting_progress(app, static_cast<std::uint64_t>(share * 1000));
}

util::Json match_diagnostics(const std::vector<services::MatchBooking>& bookings,
                             const std::vector<services::ScannedPhoto>& photos,
                             const services::MatchOutcome& outcome)
{
    // Keys of every object in ascending byte order.
    util::Json booking_list = util::Json::array();
    for (const auto& b : bookings) {
        booking_list.push_back(
            util::Json{{"address", b.address},
                       {"end", util::format_local_seconds(b.end_ms)},
                       {"id", b.id},
                       {"lat", coordinate(b.lat)},
                       {"lng", coordinate(b.lng)},
                       {"parent", b.parent_id ? util::Json(*b.parent_id) : util::Json(nullptr)},
                       {"start", util::format_local_seconds(b.start_ms)}});
    }
    // A path listed under two bookings shows the one walked last.
    std::map<std::string_view, std::string_view> booking_of;
    for (const auto& [id, list] : outcome.assigned) {
        for (const auto& photo : list) {
            booking_of[photo.path] = id;
        }
    }
    util::Json file_list = util::Json::array();
    for (const auto& photo : photos) {
        auto found = booking_of.find(photo.path);
        util::Json gps = nullptr;
        if (photo.gps) {
            gps = fmt::format("{:.6f},{:.6f}", photo.gps->lat, photo.gps->lng);
        }
        file_list.push_back(
            util::Json{{"assigned_to",
                        found == booking_of.end() ? std::string("UNMATCHED") : std::string(found->second)},
                       {"gps", std::move(gps)},
                       {"is_video", photo.is_video},
                       {"name", photo.name},
                       {"ts", util::format_local_seconds(photo.captured_ms)},
                       {"ts_ms", photo.captured_ms}});
    }
    return util::Json{{"bookings", std::move(booking_list)},
                      {"files", std::move(file_list)},
                      {"unmatched_count", outcome.unmatched.size()}};
}

util::Json list_volumes(const services::App& app)
{
    util::Json sources = util::Json::array();
    for (const auto& card : services::volumes::list_cards(app)) {
        sources.push_back(card);
    }
    std::set<std::string> seen;
    for (const auto& device : services::iphone::detect_iphones(app)) {
        if (seen.insert(device.udid).second) {
            sources.push_back(std::string(services::iphone::k_source_prefix) + device.udid);
        }
    }
    return sources;
}

} // namespace scan

void register_scan_commands(Registry& registry)
{
    registry.add("scan_start", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     auto volumes = PALOMEX_TRY(args.text_list("volumes"));
                     bool full_scan = PALOMEX_TRY(args.boolean("fullScan"));
                     PALOMEX_TRY_STATUS(scan::scan_start_body(app, volumes, full_scan));
                     return nullptr;
                 });
    registry.add("list_volumes", Mode::spot,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     return scan::list_volumes(app);
                 });
    registry.add("eject_volume", Mode::spot,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     std::string path = PALOMEX_TRY(args.text("path"));
                     PALOMEX_TRY_STATUS(services::volumes::eject_card(app, path));
                     return nullptr;
                 });
}

} // namespace commands
