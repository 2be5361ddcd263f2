#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string_view>

namespace services {

class App;

// Record files ("jobs.json", "qc-runs.json") that existed at start but could not be read are
// left in place, and the first later write moves them aside to "<name>.unreadable" instead of
// overwriting them with the new list.
void note_unreadable_record(App& app, const std::filesystem::path& path);

// Writes a record atomically, first moving aside an unreadable file noted at start.
util::Status write_record(App& app, const std::filesystem::path& path, std::string_view content);

} // namespace services
