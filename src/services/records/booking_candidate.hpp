#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace services {

// A booking as the scan and the matcher see it. Owns all its texts.
struct BookingCandidate {
    std::string id;
    std::string address;
    std::string client_name;
    std::int64_t start_ms = 0;
    // 30 minutes after the start when the service gives no later end.
    std::int64_t end_ms = 0;
    std::optional<double> lat;
    std::optional<double> lng;
    // Taken from the parent booking when a return visit has none of its own.
    std::string dropbox_folder_path;
    std::string dropbox_source_path;
    std::optional<std::string> parent_booking_id;

    bool operator==(const BookingCandidate&) const = default;
};

} // namespace services
