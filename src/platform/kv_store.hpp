#pragma once

#include "util/json.hpp"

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
    // Opens the file; a missing file, or content that is not one JSON object, starts empty.
    // Without a file the store lives in memory only.
    KvStore(std::optional<std::filesystem::path> file, std::chrono::milliseconds debounce);
    // Writes a pending change before it goes.
    ~KvStore();
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;

    std::optional<util::Json> get(std::string_view key) const;
    void set(std::string_view key, util::Json value);
    void erase(std::string_view key);

    // Writes a pending change now (quitting must not lose the last one).
    void flush();

    const std::optional<std::filesystem::path>& file() const { return m_file; }

  private:
    void mark_dirty();
    void saver_loop();
    void write_snapshot(const util::Json& snapshot);

    std::optional<std::filesystem::path> m_file;
    std::chrono::milliseconds m_debounce;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    util::Json m_values = util::Json::object();
    bool m_dirty = false;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_due;
    std::mutex m_write_mutex; // one writer of the file at a time
    std::thread m_saver;
};

} // namespace platform
