/*
 * Returns the stored ExifTool choice once there is one and probes the usual install paths before
 * that; the first store wins, so a later one changes nothing.
 */
#include "services/tools/exiftool_location.hpp"

#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace services::exif_reader {

namespace {

std::mutex g_store_mutex;
std::atomic<bool> g_stored{false};
std::optional<std::string> g_program; // written once, before g_stored is set

bool status_ok(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::optional<std::string> exiftool_path()
{
    // This acquire load pairs with the release store below, so a reader that sees true also sees
    // the finished g_program without taking the mutex.
    if (g_stored.load(std::memory_order_acquire)) {
        return g_program;
    }
    for (std::string_view install_path : k_exiftool_install_paths) {
        std::string candidate(install_path);
        if (status_ok(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

void store_exiftool_path(std::optional<std::string> program)
{
    std::lock_guard lock(g_store_mutex);
    if (!g_stored.load(std::memory_order_relaxed)) {
        g_program = std::move(program);
        g_stored.store(true, std::memory_order_release);
    }
}

} // namespace services::exif_reader
