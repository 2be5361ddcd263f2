#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::url {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The parts of an absolute URL that links are judged by.
struct Url {
    // Lower case.
    std::string scheme;
    // As written for schemes other than the web's own; none for a URL without "//".
    std::optional<std::string> host;
    // After "?" up to "#", as written; none without "?".
    std::optional<std::string> query;
};

// Parses an absolute URL by the URL Standard's rules, as far as the parts above need them;
// none when the text is no valid absolute URL (no scheme, a forbidden character in the host,
// a bad port, an empty host where one is needed).
std::optional<Url> parse(std::string_view text);

// An https address of a web page that an opener and a browser read alike: "https://", a host
// name (letters, digits and inner hyphens in dot-separated labels) with an optional port right
// after it, then nothing or a path, query or fragment; valid UTF-8 without a control character
// anywhere. A user name, an address literal or a slash where the host should be is refused.
bool is_web_page_address(std::string_view text);

// application/x-www-form-urlencoded: split at "&" (empty pieces skipped), each piece at its
// first "="; "+" is a space and percent escapes are decoded, in names and values alike.
Pairs parse_form(std::string_view text);
// The pairs as form-encoded text ("a=1&b=x+y").
std::string form_encode(const Pairs& pairs);

// An origin on this machine: "http://", the host 127.0.0.1 or localhost, ":" and a port, and
// nothing else (no user name, path, query or fragment that could send requests elsewhere);
// answered without a trailing "/". None for any other text.
std::optional<std::string> loopback_origin(std::string_view text);

// Percent escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// One path segment with every byte but A-Z a-z 0-9 "-" "_" "~" percent-encoded, so a service
// id can neither add a segment nor be "." or "..".
std::string path_segment(std::string_view text);

} // namespace util::url
