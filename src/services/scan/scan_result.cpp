/*
 * Turns the records of a finished scan into the JSON the page reads. The writer for a whole result
 * calls the writers for bookings, summaries and groups, and bookings and groups write their files
 * through one shared writer, so a change to a file's shape shows in every list. Times, counts per
 * category and default routes are worked out while writing. Nothing is kept between calls and the
 * records are only read.
 */
#include "services/scan/scan_result.hpp"

#include "util/time.hpp"

#include <fmt/core.h>

namespace services {

namespace {

std::string time_text(std::int64_t ms)
{
    return util::format_rfc3339_utc_ms(ms);
}

// Every file with the category the scene sort gave it. The photos of no shoot are sorted too,
// so that a shoot booked for them, or a group moved into a shoot, shows its lanes.
util::Json file_list(const std::vector<ScanFile>& files)
{
    // Begun as an array, so that no files gives [] and not null.
    util::Json list = util::Json::array();
    for (const auto& file : files) {
        list.push_back(to_json(file));
    }
    return list;
}

util::Json optional_text(const std::optional<std::string>& text)
{
    // Absent text is written as null with its key kept, which tells it apart from a text that is
    // known but empty.
    return text ? util::Json(*text) : util::Json(nullptr);
}

util::Json first_time(const std::vector<ScanFile>& files)
{
    // Takes the front file as the earliest: nothing here sorts, so the caller must hand over the
    // files in time order. No files gives an empty text, since front() needs at least one.
    return files.empty() ? "" : time_text(files.front().captured_ms);
}

util::Json last_time(const std::vector<ScanFile>& files)
{
    return files.empty() ? "" : time_text(files.back().captured_ms);
}

// Each category gets its key even when its count is 0. Files without a category are counted
// nowhere: 5 files of which 2 have none give counts that add up to 3.
util::Json category_counts(const std::vector<ScanFile>& files)
{
    util::Json counts = util::Json::object();
    for (Category c : k_categories) {
        std::uint64_t n = 0;
        for (const auto& file : files) {
            // An empty optional never equals a category, so it needs no check of its own.
            n += file.category == c ? 1 : 0;
        }
        counts[std::string(category_name(c))] = n;
    }
    return counts;
}

// Has the same keys as the category counts, so each lane has a route to go with its number.
util::Json default_routes()
{
    util::Json routes = util::Json::object();
    for (Category c : k_categories) {
        routes[std::string(category_name(c))] = util::Json{{"kind", "here"}};
    }
    return routes;
}

} // namespace

std::string unmatched_cluster_id(std::size_t number)
{
    return fmt::format("unmatched-{}", number);
}

util::Json to_json(const ScanFile& file)
{
    util::Json out = util::Json::object();
    out["fileName"] = file.file_name;
    out["timestamp"] = time_text(file.captured_ms);
    out["index"] = file.index;
    out["isVideo"] = file.is_video;
    // The key is left out, not written null, for a file without a category.
    if (file.category) {
        out["category"] = std::string(category_name(*file.category));
    }
    return out;
}

util::Json to_json(const Appointment& appointment)
{
    util::Json out = util::Json::object();
    out["startTime"] = time_text(appointment.start_ms);
    out["endTime"] = time_text(appointment.end_ms);
    // The record of a visit holds no files, so this count is a constant.
    out["fileCount"] = 0;
    return out;
}

util::Json to_json(const ScanBooking& booking)
{
    // Clips are part of fileCount too: 10 files with 3 clips among them give fileCount 10 and
    // videoCount 3.
    std::uint64_t videos = 0;
    for (const auto& file : booking.files) {
        videos += file.is_video ? 1 : 0;
    }
    util::Json out = util::Json::object();
    out["id"] = booking.id;
    out["address"] = booking.address;
    out["clientName"] = booking.client_name;
    out["startTime"] = time_text(booking.start_ms);
    out["fileCount"] = booking.files.size();
    out["videoCount"] = videos;
    out["firstTime"] = first_time(booking.files);
    out["lastTime"] = last_time(booking.files);
    out["files"] = file_list(booking.files);
    out["alreadyIngested"] = booking.already_ingested;
    out["existingFileCount"] = booking.existing_file_count;
    out["hasWarning"] = false;
    out["visionMatched"] = false;
    if (booking.appointments) {
        util::Json visits = util::Json::array();
        for (const auto& a : *booking.appointments) {
            visits.push_back(to_json(a));
        }
        out["appointments"] = std::move(visits);
    } else {
        out["appointments"] = nullptr;
    }
    out["categoryCounts"] = category_counts(booking.files);
    // A remembered routing is written as it stands; categories it lacks are not filled in from the
    // defaults.
    out["routes"] = booking.routes ? *booking.routes : default_routes();
    return out;
}

util::Json to_json(const UnmatchedCluster& cluster)
{
    util::Json out = util::Json::object();
    out["id"] = unmatched_cluster_id(cluster.number);
    out["fileCount"] = cluster.files.size();
    out["firstTime"] = first_time(cluster.files);
    out["lastTime"] = last_time(cluster.files);
    out["files"] = file_list(cluster.files);
    // Both coordinates come from one optional, so they are null together; the four place texts
    // below can each be null alone.
    out["lat"] = cluster.position ? util::Json(cluster.position->lat) : util::Json(nullptr);
    out["lng"] = cluster.position ? util::Json(cluster.position->lng) : util::Json(nullptr);
    out["place"] = optional_text(cluster.place.place);
    out["city"] = optional_text(cluster.place.city);
    out["state"] = optional_text(cluster.place.state);
    out["postalCode"] = optional_text(cluster.place.postal_code);
    return out;
}

// create_shoot builds the same four keys by hand for its answer, so a key changed here has to
// change there too.
util::Json to_json(const BookingSummary& summary)
{
    util::Json out = util::Json::object();
    out["id"] = summary.id;
    out["address"] = summary.address;
    out["clientName"] = summary.client_name;
    out["startTime"] = time_text(summary.start_ms);
    return out;
}

util::Json to_json(const ScanResult& result)
{
    util::Json bookings = util::Json::array();
    for (const auto& b : result.bookings) {
        bookings.push_back(to_json(b));
    }
    util::Json all = util::Json::array();
    for (const auto& b : result.all_bookings) {
        all.push_back(to_json(b));
    }
    util::Json clusters = util::Json::array();
    for (const auto& c : result.unmatched_clusters) {
        clusters.push_back(to_json(c));
    }
    util::Json out = util::Json::object();
    out["bookings"] = std::move(bookings);
    out["allBookings"] = std::move(all);
    out["unmatched"] = util::Json{{"count", result.unmatched.size()}, {"files", file_list(result.unmatched)}};
    out["unmatchedClusters"] = std::move(clusters);
    out["warnings"] = util::Json::array();
    out["totalFilesOnCard"] = result.total_files_on_card;
    // Both branches are wrapped because the two sides of a conditional need a common type.
    out["totalVideoCount"] =
        result.total_video_count > 0 ? util::Json(result.total_video_count) : util::Json(nullptr);
    out["categoriesFromExposureOnly"] = result.categories_from_exposure_only;
    return out;
}

} // namespace services
