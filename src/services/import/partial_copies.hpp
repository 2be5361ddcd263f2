#pragma once

#include "util/own_temp.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// What an import leaves half-written in the shared folders it copies into: its hidden temporary
// files, which would otherwise sync to every teammate. A quit removes those of the imports still
// running; and while an import runs, the folders it writes into are named in a record in the
// data folder, so that the next start removes what a process killed mid-copy left there.
namespace services::import {

inline constexpr std::string_view k_import_folders_record = "import-folders.json";

// The temporary files the imports of this process are writing now.
util::OwnTempFiles& import_temp_files(App& app);

// The folders one import run writes into, named in the record from `hold` (before anything is
// written there) until the run lets them go; a folder two runs write into stays named until
// both have. Any thread.
class FolderHolds {
  public:
    explicit FolderHolds(App& app) : m_app(app) {}
    ~FolderHolds();
    FolderHolds(const FolderHolds&) = delete;
    FolderHolds& operator=(const FolderHolds&) = delete;

    void hold(const std::filesystem::path& folder);

  private:
    App& m_app;
    std::vector<std::filesystem::path> m_held;
};

// Start-up, before any import: in every folder the record names, removes this machine's
// temporary files whose process is gone (util::remove_stale_own_temp_files), then the record.
// Answers how many files were removed.
std::size_t remove_partial_copies_left_behind(App& app);

// The process is ending (a quit, a signal): removes the temporary files of the imports still
// running and lets them make none from then on. Any thread.
void remove_partial_copies_for_exit(App& app);

} // namespace services::import
