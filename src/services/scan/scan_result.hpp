#pragma once

#include "services/account/places.hpp"
#include "services/records/category.hpp"
#include "services/scan/raw_scanner.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The records of a completed scan: the payload of "scan:complete" and the shape of the review
// state. Each writer gives its keys in the one order the front end reads; counts, first and
// last times are worked out from the files, so they cannot disagree with them.
namespace services {

// One scanned file as the review shows it; `index` is its key in `scanned_files`.
struct ScanFile {
    std::string file_name;
    std::int64_t captured_ms = 0;
    std::uint64_t index = 0;
    bool is_video = false;
    std::optional<Category> category;
};

// One visit of a booking's visit group.
struct Appointment {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

// One booking proposed for import, with its files (never none).
struct ScanBooking {
    std::string id;
    std::string address;
    std::string client_name;
    std::int64_t start_ms = 0;
    std::vector<ScanFile> files;
    bool already_ingested = false;
    std::uint64_t existing_file_count = 0;
    // Every visit when the visit group has two or more; none otherwise.
    std::optional<std::vector<Appointment>> appointments;
    // The remembered routing (a `Routes` object); none gives every category the route "here".
    std::optional<util::Json> routes;
};

// One group of files that matched no booking, numbered from 0 in time order.
struct UnmatchedCluster {
    std::size_t number = 0;
    std::vector<ScanFile> files;
    std::optional<GeoPoint> position;
    PlaceName place;
};

// One booking of the fetched window; also the answer of shoot creation.
struct BookingSummary {
    std::string id;
    std::string address;
    std::string client_name;
    std::int64_t start_ms = 0;
};

struct ScanResult {
    std::vector<ScanBooking> bookings;
    std::vector<BookingSummary> all_bookings;
    // The files the match gave to no booking, in the match's order.
    std::vector<ScanFile> unmatched;
    std::vector<UnmatchedCluster> unmatched_clusters;
    std::uint64_t total_files_on_card = 0;
    // Clips in the photo list; written null when there are none.
    std::uint64_t total_video_count = 0;
    bool categories_from_exposure_only = false;
};

// The id of an unmatched group: "unmatched-{number}".
std::string unmatched_cluster_id(std::size_t number);

util::Json to_json(const ScanFile& file);
util::Json to_json(const Appointment& appointment);
util::Json to_json(const ScanBooking& booking);
util::Json to_json(const UnmatchedCluster& cluster);
util::Json to_json(const BookingSummary& summary);
util::Json to_json(const ScanResult& result);

} // namespace services
