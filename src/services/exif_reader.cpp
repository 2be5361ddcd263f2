#include "services/exif_reader.hpp"

#include <mutex>

namespace services::exif_reader {

namespace {
std::once_flag g_stored;
std::optional<std::string> g_program;
} // namespace

std::optional<std::string> exiftool_path()
{
    // Written once by start-up before any reader runs; std::call_once orders the write.
    std::call_once(g_stored, [] {});
    return g_program;
}

void store_exiftool_path(std::optional<std::string> program)
{
    std::call_once(g_stored, [&] { g_program = std::move(program); });
}

} // namespace services::exif_reader
