/*
 * Keeps the table of command names and handlers, runs them for incoming messages and decodes their
 * JSON arguments. dispatch looks up the name, then runs the handler at once for Mode::spot or in a
 * spawned task otherwise; both ways go through run_handler, which wraps the arguments in an
 * ArgReader and turns an exception into a failure. The ArgReader methods find a key, decode its
 * value and put the key and command name around whatever explanation a decoder gives. Commands
 * have to be added before they are dispatched, as an unknown name is turned away.
 */
#include "commands/registry.hpp"

#include "services/app/app.hpp"
#include "util/log.hpp"

#include <fmt/core.h>
#include <limits>
#include <stdexcept>

namespace commands {

namespace {

// An unsigned integer that fits T.
template <class T> util::Result<T> narrowed(const util::Json& v, std::string_view expected)
{
    // The limit is the largest T, so the cast below can't lose bits: for std::uint8_t 255 passes
    // and 256 is a failure.
    std::uint64_t n = PALOMEX_TRY(util::as_unsigned_up_to(v, std::numeric_limits<T>::max(), expected));
    return static_cast<T>(n);
}

util::Result<std::uint64_t> as_index(const util::Json& v)
{
    return narrowed<std::uint64_t>(v, "u64");
}

util::Result<bool> as_boolean(const util::Json& v)
{
    // Nothing is converted: 1, 0 and "true" are refused.
    if (!v.is_boolean()) {
        return util::fail(util::invalid_type(v, "a boolean"));
    }
    return v.get<bool>();
}

util::Result<std::uint8_t> as_byte(const util::Json& v)
{
    return narrowed<std::uint8_t>(v, "u8");
}

} // namespace

ArgReader::ArgReader(std::string_view command, const util::Json& args) : m_command(command), m_args(args) {}

// Builds the one wording for bad arguments, also used by handlers that check a shape themselves.
// For key `email` of `auth_login` it begins: invalid args `email` for command `auth_login`.
std::string ArgReader::invalid(std::string_view key, std::string_view explanation) const
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, explanation);
}

util::Result<const util::Json*> ArgReader::value(std::string_view key) const
{
    // Arguments that aren't an object count as having no keys, so they give the same "missing"
    // failure. A key holding null is found, and its decoder decides whether null will do.
    if (m_args.is_object()) {
        if (auto it = m_args.find(std::string(key)); it != m_args.end()) {
            // Points into m_args, so the pointer must not be kept longer than the arguments.
            return &*it;
        }
    }
    return util::fail(invalid(key, fmt::format("command {} missing required key {}", m_command, key)));
}

// Decodes a required key with `decode`, wrapping its explanation.
#define PALOMEX_DECODE(key, decode)                                                                          \
    const util::Json* v = PALOMEX_TRY(value(key));                                                           \
    auto decoded = decode(*v);                                                                               \
    if (!decoded) {                                                                                          \
        return util::fail(invalid(key, decoded.error()));                                                    \
    }                                                                                                        \
    return std::move(*decoded)

// The same for an optional key: null and absent are none.
#define PALOMEX_DECODE_OPTIONAL(key, decode, T)                                                              \
    if (!m_args.is_object() || !m_args.contains(std::string(key)) ||                                         \
        m_args.at(std::string(key)).is_null()) {                                                             \
        return std::optional<T>();                                                                           \
    }                                                                                                        \
    auto decoded = decode(m_args.at(std::string(key)));                                                      \
    if (!decoded) {                                                                                          \
        return util::fail(invalid(key, decoded.error()));                                                    \
    }                                                                                                        \
    return std::optional<T>(std::move(*decoded))

util::Result<std::string> ArgReader::text(std::string_view key) const
{
    // The macro ends in a return and declares `v` and `decoded`, so it has to be the last
    // statement and can stand once in a method.
    PALOMEX_DECODE(key, util::as_text);
}

util::Result<bool> ArgReader::boolean(std::string_view key) const
{
    PALOMEX_DECODE(key, as_boolean);
}

util::Result<std::uint64_t> ArgReader::index(std::string_view key) const
{
    PALOMEX_DECODE(key, as_index);
}

util::Result<std::vector<std::uint64_t>> ArgReader::index_list(std::string_view key) const
{
    // The comma inside the lambda is held by parentheses, so the preprocessor still sees two macro
    // arguments. A bare comma, as in a template argument list, would split them.
    PALOMEX_DECODE(key, [](const util::Json& j) { return util::as_list(j, as_index); });
}

util::Result<std::vector<std::string>> ArgReader::text_list(std::string_view key) const
{
    PALOMEX_DECODE(key, util::as_text_list);
}

util::Result<std::uint8_t> ArgReader::byte(std::string_view key) const
{
    PALOMEX_DECODE(key, as_byte);
}

util::Result<std::uint32_t> ArgReader::u32(std::string_view key) const
{
    PALOMEX_DECODE(key, [](const util::Json& j) { return narrowed<std::uint32_t>(j, "u32"); });
}

util::Result<util::Json> ArgReader::any(std::string_view key) const
{
    // Hands back a copy, which can outlive the arguments, where value() gives a pointer into them.
    PALOMEX_DECODE(key, [](const util::Json& j) -> util::Result<util::Json> { return j; });
}

// Has three outcomes: absent or null gives an empty optional, a text gives the text, and another
// type is a failure, so a mistyped optional argument isn't silently dropped.
util::Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const
{
    PALOMEX_DECODE_OPTIONAL(key, util::as_text, std::string);
}

util::Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const
{
    PALOMEX_DECODE_OPTIONAL(key, as_boolean, bool);
}

util::Result<std::optional<std::uint8_t>> ArgReader::optional_byte(std::string_view key) const
{
    PALOMEX_DECODE_OPTIONAL(key, as_byte, std::uint8_t);
}

util::Result<std::optional<std::uint32_t>> ArgReader::optional_u32(std::string_view key) const
{
    auto as_u32 = [](const util::Json& j) { return narrowed<std::uint32_t>(j, "u32"); };
    PALOMEX_DECODE_OPTIONAL(key, as_u32, std::uint32_t);
}

util::Result<std::optional<std::vector<std::string>>>
ArgReader::optional_text_list(std::string_view key) const
{
    PALOMEX_DECODE_OPTIONAL(key, util::as_text_list, std::vector<std::string>);
}

#undef PALOMEX_DECODE
#undef PALOMEX_DECODE_OPTIONAL

void Registry::add(std::string name, Mode mode, Handler handler)
{
    // emplace leaves the first entry in place when the name is taken. The message uses it->first
    // because `name` has been moved from by then.
    auto [it, inserted] = m_entries.emplace(std::move(name), Entry{mode, std::move(handler)});
    if (!inserted) {
        throw std::logic_error(fmt::format("command {} registered twice", it->first));
    }
}

util::Result<util::Json> run_handler(services::App& app, std::string_view name, const Handler& handler,
                                     const util::Json& args)
{
    // dispatch sends the reply with what this returns, so an exception that got past here would
    // leave the page without an answer. It is logged and returned as a failure instead.
    try {
        return handler(app, ArgReader(name, args));
    } catch (const std::exception& e) {
        util::log("dispatch", "{} ended with an error: {}", name, e.what());
        return util::fail(fmt::format("Something went wrong in {}: {}", name, e.what()));
    }
}

bool Registry::dispatch(services::App& app, platform::CommandMessage& message) const
{
    auto it = m_entries.find(message.name);
    if (it == m_entries.end()) {
        // False means that no reply was sent, so answering an unknown command is up to the caller.
        // True means that a reply was sent or is left to the task.
        return false;
    }
    const Entry& entry = it->second;
    if (entry.mode == Mode::spot) {
        message.reply(run_handler(app, message.name, entry.handler, message.args));
        return true;
    }
    // The task may run after dispatch has returned and the message is gone, so name, handler,
    // arguments and reply are copied into it. The app is held by reference and must outlive the
    // task. The reply is then called from the task, not from the dispatching thread.
    app.spawn([&app, name = message.name, handler = entry.handler, args = message.args,
               reply = message.reply] { reply(run_handler(app, name, handler, args)); });
    return true;
}

// Returns copies in the order of m_entries, with each command's mode beside its name.
std::vector<std::pair<std::string, Mode>> Registry::names() const
{
    std::vector<std::pair<std::string, Mode>> out;
    for (const auto& [name, entry] : m_entries) {
        out.emplace_back(name, entry.mode);
    }
    return out;
}

} // namespace commands
