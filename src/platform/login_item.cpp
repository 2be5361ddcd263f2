/*
 * Turns the start at login on and off by writing, removing and reading one desktop entry file.
 * enable builds the entry around the text from desktop_exec_value, which escapes the program path,
 * and writes it whole. is_enabled reads the file on each call instead of remembering a state, so a
 * change the desktop makes to the entry counts at once.
 */
#include "platform/login_item.hpp"

#include "util/file.hpp"
#include "util/text.hpp"

#include <fmt/core.h>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

namespace {

class AutostartEntry final : public LoginItem {
  public:
    AutostartEntry(fs::path dir, fs::path program) : m_dir(std::move(dir)), m_program(std::move(program)) {}

    util::Status enable() override
    {
        auto exec = desktop_exec_value(m_program.string());
        if (!exec) {
            return util::fail("The login item can't start a program whose path holds a line break.");
        }
        std::string entry = fmt::format("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Palomex\n"
                                        "Exec={}\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n",
                                        *exec);
        // Replaces an entry that is there already, so a switched-off item becomes enabled again
        // and a moved program gets its new path.
        if (auto written = util::write_record_atomic(file(), entry); !written) {
            return util::fail(fmt::format("Couldn't register the login item: {}", written.error()));
        }
        return {};
    }

    util::Status disable() override
    {
        std::error_code ec;
        // remove reports a missing file by its return value and leaves ec clear, so taking away an
        // absent item succeeds.
        fs::remove(file(), ec);
        if (ec) {
            return util::fail(fmt::format("Couldn't remove the login item: {}", ec.message()));
        }
        return {};
    }

    util::Result<bool> is_enabled() override
    {
        std::error_code ec;
        // exists answers false both for a missing file and for a failed look; ec tells the two
        // apart.
        if (!fs::exists(file(), ec)) {
            if (ec) {
                return util::fail(fmt::format("Couldn't look at the login item: {}", ec.message()));
            }
            return false;
        }
        auto text = util::read_file(file());
        if (!text) {
            return util::fail(fmt::format("Couldn't look at the login item: {}", text.error()));
        }
        return !switched_off(*text);
    }

  private:
    fs::path file() const { return m_dir / k_autostart_entry_name; }

    // The desktop hides an entry, or switches it off, without removing it.
    static bool switched_off(std::string_view text)
    {
        bool in_entry = false;
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view line = util::trim(text.substr(0, end));
            // A last line without a line break takes all the remaining text, and the empty view
            // then ends the loop.
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            if (line.starts_with('[')) {
                // Keys count only inside this group: a "Hidden=true" under another heading doesn't
                // switch the entry off.
                in_entry = line == "[Desktop Entry]";
                continue;
            }
            auto eq = line.find('=');
            if (!in_entry || eq == std::string_view::npos) {
                continue;
            }
            std::string_view key = util::trim(line.substr(0, eq));
            std::string_view value = util::trim(line.substr(eq + 1));
            // Either key alone is enough, and the first match decides. The comparison is exact, so
            // a value of "True" doesn't count.
            if ((key == "Hidden" && value == "true") ||
                (key == "X-GNOME-Autostart-enabled" && value == "false")) {
                return true;
            }
        }
        return false;
    }

    fs::path m_dir;
    fs::path m_program;
};

} // namespace

std::unique_ptr<LoginItem> make_autostart_login_item(fs::path autostart_dir, fs::path program)
{
    return std::make_unique<AutostartEntry>(std::move(autostart_dir), std::move(program));
}

std::optional<std::string> desktop_exec_value(std::string_view program)
{
    if (program.find_first_of("\n\r") != std::string_view::npos) {
        return std::nullopt;
    }
    // Quoted as one argument: inside the quotes these four need a backslash.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // Then the key's own escapes: "%" starts a field code, and a backslash is itself escaped
    // in a string value, which is read before the quoting.
    std::string value;
    // The two passes add up: a backslash in the path is two after the quoting and four here, a$b
    // becomes a\\$b, and 50% becomes 50%%.
    for (char c : quoted) {
        if (c == '%') {
            value += "%%";
        } else if (c == '\\') {
            value += "\\\\";
        } else {
            value += c;
        }
    }
    return value;
}

} // namespace platform
