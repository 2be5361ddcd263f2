#pragma once

#include "services/app/app_state.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A scanned card file at the path, taken at the time (milliseconds), named by its file name.
services::ScannedPhoto card_file(const std::filesystem::path& path, std::int64_t captured_ms,
                                 bool video = false);
// A booked shoot with its address, Dropbox folder path and start.
services::BookingCandidate booked(std::string id, std::string address, std::string folder,
                                  std::int64_t start_ms = 0);

// A small scan result held in AppState the way a completed scan leaves it:
//   bookings  bk-A: a1 (0), a2 (1); bk-B: b1 (2); bk-A2, a return visit of bk-A: a3 (no index);
//             bk-C: matched nothing (an empty list)
//   unmatched u1 (3), u2 (4), u3 (5)
//   groups    unmatched-0: u1 (6), u2 (7); unmatched-1: u3 (8)
//   categories from the scene sort: a1 interior, a2 exterior, b1 interior
// Each file's path is "/media/CARD/DCIM/<name>.CR2".
void hold_sample_scan(services::AppState& state);

// The path of a sample file by its name ("a1").
std::string sample_path(const std::string& name);

// The held tables in a form that reads well in expectations: booking id to the names of its
// files, group id to its indices, and file name to category name.
using BookingNames = std::map<std::string, std::vector<std::string>>;
using GroupIndices = std::map<std::string, std::vector<std::uint64_t>>;
using CategoryNames = std::map<std::string, std::string>;

BookingNames booking_names(services::AppState& state);
GroupIndices group_indices(services::AppState& state);
CategoryNames category_names(services::AppState& state);

} // namespace testing_support
