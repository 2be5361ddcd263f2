/*
 * Parses a property-list file with libplist, looks one key up in its root dictionary and turns the
 * value into valid UTF-8 text. A failure on the way gives the same empty text as an empty string
 * value, so callers cannot tell the two apart.
 */
#include "platform/preferences.hpp"

#include "util/file.hpp"
#include "util/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <plist/plist.h>

namespace platform {

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

std::string value_text(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        char* raw = nullptr;
        plist_get_string_val(node, &raw);
        // The library hands out an allocated copy, which is freed here once text holds the
        // characters.
        std::string text = raw != nullptr ? raw : "";
        std::free(raw);
        return text;
    }
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0 ? "true" : "false";
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return std::to_string(value);
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return util::shortest_decimal(value);
    }
    default:
        return {};
    }
}

} // namespace

std::string read_preference_text(const std::filesystem::path& file, std::string_view key)
{
    auto bytes = util::read_file(file);
    // The parser takes a 32-bit length, and the cast below would cut a larger size short.
    if (!bytes || bytes->size() > std::numeric_limits<std::uint32_t>::max()) {
        return {};
    }
    plist_t parsed = nullptr;
    plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &parsed);
    PlistPtr root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        return {};
    }
    // item belongs to the tree that root owns, so it is not freed separately and must not outlive
    // root.
    plist_t item = plist_dict_get_item(root.get(), std::string(key).c_str());
    if (item == nullptr) {
        return {};
    }
    // What the preference reader prints is text; bytes that are not UTF-8 are replaced.
    return util::to_valid_utf8(value_text(item));
}

} // namespace platform
