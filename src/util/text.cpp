/*
 * Small helpers for trimming, cutting and filtering text, converting numbers, and making base64
 * and random tokens. The functions that return string_view point into the caller's text, so that
 * text must outlive the result. The base64 functions build on one another: random_token draws
 * bytes for base64url, which rewrites the output of base64, while from_base64 looks up its symbols
 * with base64_symbol_value.
 */
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <vector>

namespace util {

std::string_view trim(std::string_view text)
{
    constexpr std::string_view k_space = " \t\r\n\f\v";
    size_t start = text.find_first_not_of(k_space);
    if (start == std::string_view::npos) {
        return {};
    }
    size_t end = text.find_last_not_of(k_space);
    return text.substr(start, end - start + 1);
}

std::string id_characters(std::string_view id)
{
    std::string kept;
    for (char c : id) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            kept.push_back(c);
        }
    }
    return kept;
}

std::optional<std::uint32_t> decimal_u32(std::string_view text)
{
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value being multiplied is at most 4,294,967,295 and the
        // 64-bit product cannot wrap, however long the text is.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::string_view first_characters(std::string_view utf8, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Each character starts at a byte that is not a continuation byte.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            // The cut falls where the next character starts, so no character is split: "é1" with a
            // count of 1 gives both bytes of "é".
            if (seen == count) {
                return utf8.substr(0, i);
            }
            ++seen;
        }
    }
    return utf8;
}

std::vector<std::string_view> split_runs(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto start = text.find_first_not_of(separator, pos);
        if (start == std::string_view::npos) {
            break;
        }
        // Without a further separator find gives npos, which min turns into the end of the text.
        // ",,a,b" split at "," gives "a" and "b".
        auto end = std::min(text.find(separator, start), text.size());
        pieces.push_back(text.substr(start, end - start));
        pos = end;
    }
    return pieces;
}

std::string shortest_decimal(double value)
{
    // The fixed form of the largest doubles runs to 309 digits.
    std::array<char, 400> buffer{};
    auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (error != std::errc()) {
        return {};
    }
    return std::string(buffer.data(), end);
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Differences are gathered over the whole length; leaving at the first mismatch would reveal
    // its position through the time taken.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

int base64_symbol_value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

std::string base64(std::span<const unsigned char> bytes)
{
    // Four symbols for each group of three bytes begun, plus one place for the NUL that
    // EVP_EncodeBlock writes: 4 bytes need 8 + 1. The resize below drops the NUL.
    std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    b64.resize(static_cast<size_t>(n));
    return b64;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // Counts at most two "=" signs; a third stays in the symbols and is refused by the lookup, as
    // is one in the middle.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        int value = base64_symbol_value(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<unsigned char>(group >> 16));
            out.push_back(static_cast<unsigned char>(group >> 8));
            out.push_back(static_cast<unsigned char>(group));
            group = 0;
        }
    }
    // The last group has three symbols, or 18 bits. Shifting by 6 lines them up as in a full group
    // of 24, from which two bytes are taken: "TWE=" gives "Ma". With two "=" signs, 12 bits give
    // one byte.
    if (padding == 1) {
        group <<= 6;
        out.push_back(static_cast<unsigned char>(group >> 16));
        out.push_back(static_cast<unsigned char>(group >> 8));
    } else if (padding == 2) {
        group <<= 12;
        out.push_back(static_cast<unsigned char>(group >> 16));
    }
    return out;
}

std::string base64url(std::span<const unsigned char> bytes)
{
    std::string b64 = base64(bytes);
    for (char& c : b64) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    while (!b64.empty() && b64.back() == '=') {
        b64.pop_back();
    }
    return b64;
}

std::string random_token(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    // A failure throws, so a caller never gets a token made from the zeros the vector starts with.
    // On success 16 bytes give 22 characters.
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("the system's random generator failed");
    }
    return base64url(bytes);
}

} // namespace util
