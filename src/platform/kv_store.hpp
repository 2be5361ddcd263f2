#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// A small key-value file: one JSON object, kept in memory and written whole a debounce
// interval after the last change (a burst of changes is written once). Safe from any thread.
class KvStore {
  public:
    // Opens the file; a missing file starts empty. A file that cannot be read, or whose
    // content is not one JSON object, is moved aside to "<name>.bad-<UTC time>" (and a line
    // says so) and the store starts empty; while it cannot be moved aside, nothing is written
    // over it. Without a file the store lives in memory only.
    KvStore(std::optional<std::filesystem::path> file, std::chrono::milliseconds debounce);
    // Writes a pending change before it goes.
    ~KvStore();
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;

    std::optional<util::Json> get(std::string_view key) const;
    void set(std::string_view key, util::Json value);
    void erase(std::string_view key);

    // Sets the value and writes the file at once. When the write fails the value is put back
    // as it was and the failure says why.
    util::Status set_and_save(std::string_view key, util::Json value);

    // Writes a pending change now (quitting must not lose the last one). A failed write keeps
    // the change pending, for the next save.
    util::Status flush();

    const std::optional<std::filesystem::path>& file() const { return m_file; }

  private:
    void open_file();
    void mark_dirty();
    void saver_loop();
    util::Status write_snapshot(const util::Json& snapshot);

    std::optional<std::filesystem::path> m_file;
    std::chrono::milliseconds m_debounce;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    util::Json m_values = util::Json::object();
    bool m_dirty = false;
    bool m_stopping = false;
    // Why the file may not be written: it could not be read, nor moved out of the way.
    std::optional<std::string> m_blocked;
    // When the pending change is to be written; none while nothing waits for the saver.
    std::optional<std::chrono::steady_clock::time_point> m_due;
    std::mutex m_write_mutex; // one writer of the file at a time
    std::thread m_saver;
};

} // namespace platform
