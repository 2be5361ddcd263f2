/*
 * Takes web addresses and form text apart and writes their escaped pieces. parse cleans the raw
 * text, reads the scheme, lets it decide which slashes and delimiters count and whether a host is
 * required, then passes the authority to read_host and keeps the query. It is lenient, while
 * is_web_page_address tests the text exactly as it stands against narrower rules and
 * loopback_origin accepts one fixed shape. form_encode and parse_form are opposites, built on
 * form_component and form_decode. A refused address shows as none or false.
 */
#include "util/url.hpp"

#include "util/file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/core.h>
#include <regex>

namespace util::url {

namespace {

// For these schemes parse treats a backslash like a slash, and for all but "file" it requires a
// host.
constexpr std::array<std::string_view, 6> k_special = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_tab_or_newline(char c)
{
    return c == '\t' || c == '\n' || c == '\r';
}

// The text without leading and trailing C0 controls and spaces, and without any tab or newline.
std::string clean(std::string_view text)
{
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_or_space(text.back())) {
        text.remove_suffix(1);
    }
    std::string out;
    // Tabs and newlines go from the middle too, so an address broken over two lines is joined
    // again before the scheme is read.
    std::copy_if(text.begin(), text.end(), std::back_inserter(out),
                 [](char c) { return !is_tab_or_newline(c); });
    return out;
}

std::optional<std::string> read_scheme(std::string_view text, std::size_t& end)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    std::size_t i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    if (i >= text.size() || text[i] != ':') {
        return std::nullopt;
    }
    std::string scheme(text.substr(0, i));
    // Schemes ignore case, and the lower-case form is what parse compares with k_special: "HTTPS:"
    // gives "https".
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Set only on success, to the place just after the colon, where parse goes on reading.
    end = i + 1;
    return scheme;
}

bool forbidden_in_host(char c)
{
    // The explicit length is needed because the set starts with a NUL; built from the bare
    // literal, the view would end there and be empty.
    constexpr std::string_view k_forbidden("\0\t\n\r #/:<>?@[\\]^|", 18);
    return k_forbidden.find(c) != std::string_view::npos;
}

bool valid_port(std::string_view port)
{
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    return port.empty() || std::stoi(std::string(port)) <= 65535;
}

// Reads "[userinfo@]host[:port]" of an authority; none when it is not valid.
std::optional<std::string> read_host(std::string_view authority, bool special)
{
    bool has_userinfo = false;
    // The last "@" ends the user information, so "a@b@host" gives "host" and an "@" before it
    // cannot pass for the start of the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        has_userinfo = true;
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // A bracketed address has colons of its own, so its end is found before any port is looked
    // for: "[::1]:8080" gives the host "[::1]", brackets kept, and the port "8080".
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') {
                return std::nullopt;
            }
            port = host.substr(close + 2);
        }
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon; in "host:80:90" the port becomes "80:90", which the digit
        // check refuses.
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (std::any_of(host.begin(), host.end(), forbidden_in_host)) {
            return std::nullopt;
        }
    } else if (std::any_of(host.begin(), host.end(), forbidden_in_host)) {
        return std::nullopt;
    }
    if (port && !valid_port(*port)) {
        return std::nullopt;
    }
    if (host.empty() && (special || has_userinfo || port)) {
        return std::nullopt;
    }
    return std::string(host);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void percent_encode(std::string& out, unsigned char c)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    out += '%';
    out += k_hex[c >> 4];
    out += k_hex[c & 0xF];
}

std::string form_component(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        // These characters stand for themselves. A space becomes "+", so a real "+" has to be
        // escaped as "%2B", or form_decode would read it as a space.
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            percent_encode(out, c);
        }
    }
    return out;
}

std::string form_decode(std::string_view text)
{
    std::string spaced(text);
    // Must run before the percent decoding, or an escaped plus would turn into a space as well:
    // "a+b%2B" gives "a b+".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percent_decode(spaced);
}

bool is_host_label_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
}

// Dot-separated labels of 1 to 63 letters, digits and hyphens, none at either end of a label.
bool is_host_name(std::string_view host)
{
    // 253 characters is the longest name that DNS allows in written form.
    if (host.empty() || host.size() > 253) {
        return false;
    }
    while (true) {
        auto dot = host.find('.');
        std::string_view label = host.substr(0, dot);
        // An empty label covers a leading dot, a doubled dot and a final dot, so "example.com." is
        // refused.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), is_host_label_char)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        host.remove_prefix(dot + 1);
    }
}

bool is_port(std::string_view port)
{
    // Stricter than valid_port: an empty port and port 0 are refused here.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        return false;
    }
    int value = std::stoi(std::string(port));
    return value >= 1 && value <= 65535;
}

// C0 controls, DEL, and the C1 controls as UTF-8 writes them (0xC2 0x80 to 0xC2 0x9F).
bool has_control_character(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            return true;
        }
    }
    return false;
}

} // namespace

bool is_web_page_address(std::string_view text)
{
    constexpr std::string_view k_prefix = "https://";
    // The prefix is compared with case, and nothing is cleaned away first: text that to_valid_utf8
    // would change is refused, not repaired.
    if (!text.starts_with(k_prefix) || has_control_character(text) || to_valid_utf8(text) != text) {
        return false;
    }
    std::string_view rest = text.substr(k_prefix.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information and bracketed addresses need no test of their own. In "user@host" the "@"
    // fails the host name check, and in "user:pw@host" the part after the colon fails as a port.
    std::string_view host = authority.substr(0, authority.find(':'));
    if (host.size() < authority.size() && !is_port(authority.substr(host.size() + 1))) {
        return false;
    }
    return is_host_name(host);
}

std::optional<Url> parse(std::string_view raw)
{
    std::string text = clean(raw);
    std::size_t pos = 0;
    auto scheme = read_scheme(text, pos);
    if (!scheme) {
        return std::nullopt;
    }
    Url url;
    url.scheme = *scheme;
    bool special = std::find(k_special.begin(), k_special.end(), url.scheme) != k_special.end();
    std::string_view rest = std::string_view(text).substr(pos);
    std::string_view delimiters = special ? "/\\?#" : "/?#";
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    // "file" is special but may have an empty host, so it takes the branch that wants exactly two
    // slashes.
    bool needs_host = special && url.scheme != "file";
    if (needs_host) {
        // The web's own schemes take any run of slashes before their host.
        while (!rest.empty() && is_slash(rest.front())) {
            rest.remove_prefix(1);
        }
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        auto end = rest.find_first_of(delimiters);
        url.host = read_host(rest.substr(0, end), needs_host);
        if (!url.host) {
            return std::nullopt;
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // The fragment is cut off before the search for "?", so "/p#a?b" has no query. A bare "?"
    // gives an empty query, which differs from none.
    std::string_view before_fragment = rest.substr(0, rest.find('#'));
    if (auto q = before_fragment.find('?'); q != std::string_view::npos) {
        url.query = std::string(before_fragment.substr(q + 1));
    }
    return url;
}

Pairs parse_form(std::string_view text)
{
    Pairs pairs;
    while (true) {
        auto amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        // Empty pieces are skipped, and only the first "=" splits a piece: "a=b=c&&d" gives ("a",
        // "b=c") and ("d", "").
        if (!piece.empty()) {
            auto eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(form_decode(name), form_decode(value));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        text.remove_prefix(amp + 1);
    }
    return pairs;
}

std::string form_encode(const Pairs& pairs)
{
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair adds at least its "=", so the text is empty only before the first pair, even
        // when that pair's name and value are both empty.
        if (!out.empty()) {
            out += '&';
        }
        out += form_component(name) + "=" + form_component(value);
    }
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or malformed escape such as "%4" or "%zz" stays as it is. "%41" gives 4 *
        // 16 + 1 = 65, the letter "A", and both digits are skipped.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string path_segment(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        // Slash and dot are escaped as well, so the text stays one segment: "a/b.c" becomes
        // "a%2Fb%2Ec".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            percent_encode(out, c);
        }
    }
    return out;
}

std::optional<std::string> loopback_origin(std::string_view text)
{
    static const std::regex k_origin(R"(http://(127\.0\.0\.1|localhost):([0-9]{1,5})/?)");
    std::string whole(text);
    std::smatch m;
    // regex_match has to cover the whole text, so a path, query or user information makes it fail.
    if (!std::regex_match(whole, m, k_origin)) {
        return std::nullopt;
    }
    int port = std::stoi(m[2]);
    // Five digits reach 99999, so the range still needs a check.
    if (port < 1 || port > 65535) {
        return std::nullopt;
    }
    return fmt::format("http://{}:{}", m[1].str(), port);
}

} // namespace util::url
