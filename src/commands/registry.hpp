#pragma once

#include "platform/window_shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

namespace commands {

// Decodes the arguments of one command. Each reader fails with the dispatcher's sentence
// "invalid args `{key}` for command `{name}`: {explanation}", so a handler only propagates.
class ArgReader {
  public:
    ArgReader(std::string_view command, const util::Json& args);

    util::Result<std::string> text(std::string_view key) const;
    util::Result<bool> boolean(std::string_view key) const;
    // An unsigned 64-bit integer (a file index of the held scan).
    util::Result<std::uint64_t> index(std::string_view key) const;
    util::Result<std::vector<std::uint64_t>> index_list(std::string_view key) const;
    util::Result<std::vector<std::string>> text_list(std::string_view key) const;
    util::Result<std::uint8_t> byte(std::string_view key) const;
    util::Result<std::uint32_t> u32(std::string_view key) const;
    // Any JSON value, taken unchanged (null included; absent fails).
    util::Result<util::Json> any(std::string_view key) const;
    // Null and absent both mean none.
    util::Result<std::optional<std::string>> optional_text(std::string_view key) const;
    util::Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    util::Result<std::optional<std::uint8_t>> optional_byte(std::string_view key) const;
    util::Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    util::Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;

    // The raw value of a present key, for readers of records (`Routes` maps); fails as missing.
    util::Result<const util::Json*> value(std::string_view key) const;
    // Wraps a reader's explanation in the dispatcher's sentence for that key.
    std::string invalid(std::string_view key, std::string_view explanation) const;

    std::string_view command() const { return m_command; }

  private:
    std::string m_command;
    const util::Json& m_args;
};

enum class Mode { spot, task };

using Handler = std::function<util::Result<util::Json>(services::App&, const ArgReader&)>;

// The command table. Each user-interface area adds its names from its own file; a name given
// twice stops the process at start.
class Registry {
  public:
    void add(std::string name, Mode mode, Handler handler);

    // Runs one message: a spot command here and now, a task command on the task runtime.
    // Answers false when the name is not in the table.
    bool dispatch(services::App& app, platform::CommandMessage& message) const;

    // Every registered name with its mode, in name order.
    std::vector<std::pair<std::string, Mode>> names() const;

  private:
    struct Entry {
        Mode mode;
        Handler handler;
    };
    std::map<std::string, Entry, std::less<>> m_entries;
};

// Runs a handler with the backstop: an escaping exception becomes a logged line and a failure.
util::Result<util::Json> run_handler(services::App& app, std::string_view name, const Handler& handler,
                                     const util::Json& args);

} // namespace commands
