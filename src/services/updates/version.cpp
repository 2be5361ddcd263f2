/*
 * Reads version texts strictly and tells whether two versions differ. parse_version cuts the text
 * from its end: the build text at the first "+", then the pre-release at the first "-", and what
 * remains must be three numbers. One malformed part refuses the whole text.
 */
#include "services/updates/version.hpp"

#include <charconv>

namespace services::updater {

namespace {

// "0" passes and "01" doesn't. Signs, a number past 64 bits and trailing characters, as in "2x",
// are refused too.
std::optional<std::uint64_t> read_number(std::string_view text)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool identifier_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers.
bool valid_identifiers(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    // "rc.1" gives the pieces "rc" and "1"; "rc..1" and "rc." each give an empty piece and fail.
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (piece.empty()) {
            return false;
        }
        for (char c : piece) {
            if (!identifier_char(c)) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

} // namespace

std::optional<Version> parse_version(std::string_view text)
{
    Version version;
    // "+" is cut first because a build text may hold "-": "1.0.0+a-b" has the build "a-b" and no
    // pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        // Refuses an empty text after "+", so an empty field in the result means the part was
        // absent.
        if (!valid_identifiers(version.build)) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release)) {
            return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    std::size_t first = text.find('.');
    std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    auto major = read_number(text.substr(0, first));
    auto minor = read_number(text.substr(first + 1, second - first - 1));
    auto patch = read_number(text.substr(second + 1));
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

bool version_differs(const Version& feed, const Version& running)
{
    // There is no ordering here: 1.4.2+b1 and 1.4.2+b2 differ as well.
    return !(feed == running);
}

} // namespace services::updater
