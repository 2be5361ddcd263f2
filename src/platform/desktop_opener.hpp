#pragma once

#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

namespace platform {

// How a request to the desktop ended, once the helper could be asked at all.
enum class OpenOutcome { opened, refused };

// Shows files in the file manager and opens files and addresses in their default applications.
// Each call fails, with the system's description, only when the desktop's helper cannot be
// started.
class DesktopOpener {
  public:
    virtual ~DesktopOpener() = default;

    // Shows a file or folder selected in its folder: through the desktop's file-manager service
    // when one answers on the session bus, else by opening the folder that holds it.
    virtual util::Result<OpenOutcome> reveal(const std::filesystem::path& path) = 0;

    // Opens an absolute file path in its default application, or an https address in the
    // browser. Anything else is refused without asking the desktop.
    virtual util::Result<OpenOutcome> open(std::string_view target) = 0;
};

struct OpenerSettings {
    // The desktop's opener, started by this absolute path.
    std::filesystem::path xdg_open = "/usr/bin/xdg-open";
    // Whether the file-manager service of the session bus is asked first.
    bool file_manager_service = true;
    // How long the opener is waited for before it is left running on its own.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

std::unique_ptr<DesktopOpener> make_desktop_opener(OpenerSettings settings = {});

// The "file://" address of an absolute path, every byte outside the unreserved characters
// and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

} // namespace platform
