#pragma once

#include "services/records/booking_candidate.hpp"
#include "services/records/category.hpp"
#include "services/records/scanned_photo.hpp"
#include "util/guarded.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace services {

// A file's preview as the review thumbnails keep it: the JPEG bytes, or none when the file
// has no preview.
using PreviewEntry = std::optional<std::vector<std::uint8_t>>;

// A shoot's Dropbox paths, as the shoot list last reported them.
struct BookingFolder {
    std::string dropbox_folder_path;
    std::string dropbox_source_path;
};

// The service's thumbnail of a shoot (an image source text, or none) and when it was stored.
struct ServerThumb {
    std::optional<std::string> image;
    std::chrono::steady_clock::time_point stored_at;
};

// The scan and review tables. Each has its own lock and a place in the one lock order: an
// operation that holds several takes them in the order below and never holds one across a
// wait. Take several with util::lock_in_order, which does not compile when they are named out
// of order; a debug build also stops the process when a thread locks one table while holding
// a later one.
struct AppState {
    util::Guarded<std::vector<BookingCandidate>, 1> booking_candidates;
    util::Guarded<std::map<std::string, std::vector<ScannedPhoto>>, 2> booking_files;
    util::Guarded<std::map<std::uint64_t, ScannedPhoto>, 3> scanned_files;
    util::Guarded<std::map<std::string, std::vector<std::uint64_t>>, 4> unmatched_clusters;
    util::Guarded<std::map<std::uint64_t, PreviewEntry>, 5> preview_cache;
    util::Guarded<std::map<std::string, Category>, 6> file_categories;
    util::Guarded<std::map<std::string, std::string>, 7> shoot_categories;
    util::Guarded<std::map<std::string, BookingFolder>, 8> booking_folders;
    util::Guarded<std::map<std::string, ServerThumb>, 9> server_thumbs;
};

} // namespace services
