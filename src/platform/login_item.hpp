#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The login item: the application started when the user logs in. Each operation fails with
// a sentence of its own.
class LoginItem {
  public:
    virtual ~LoginItem() = default;
    // Registers the item; when it is registered already, writes it again for the program
    // running now.
    virtual util::Status enable() = 0;
    // Takes it away; an item that is not there is no failure.
    virtual util::Status disable() = 0;
    virtual util::Result<bool> is_enabled() = 0;
};

// The desktop's autostart entry "palomex.desktop" in the folder (the XDG autostart folder),
// which starts `program` with no arguments. It counts as enabled while the entry exists and is
// neither hidden nor switched off by the desktop ("X-GNOME-Autostart-enabled=false").
std::unique_ptr<LoginItem> make_autostart_login_item(std::filesystem::path autostart_dir,
                                                     std::filesystem::path program);

inline constexpr const char* k_autostart_entry_name = "palomex.desktop";

// The program path as one argument of a desktop entry's Exec key; none for a path that no
// entry can hold (one with a line break).
std::optional<std::string> desktop_exec_value(std::string_view program);

} // namespace platform
