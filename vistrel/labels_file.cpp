/*
 * Turns classifier observations into the text of the labels file and puts that text on disk.
 * Observations are filtered into a sorted map for each image, those maps are gathered under file
 * stems, and the whole is serialised once every name has been made valid UTF-8. The write goes to
 * a temporary sibling that is renamed over the target at the end, so a failure before then leaves
 * the old target as it was.
 */
#include "labels_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace vistrel {

namespace {

constexpr float k_floor = 0.03F;

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s)
{
    // Reads the first byte unchecked, so `s` must not be empty; the loop in valid_utf8 ensures
    // that.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 < 0x80) {
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // The second byte's range is narrowed to refuse overlong forms (E0 80 80 fails, as 80 <
        // A0) and the surrogates from ED A0 80 up.
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= s.size()) {
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char first_lo = i == 1 ? lo : 0x80;
        const unsigned char first_hi = i == 1 ? hi : 0xBF;
        if (b < first_lo || b > first_hi) {
            return 0;
        }
    }
    return len;
}

// The text with every byte that isn't part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t len = utf8_sequence(text);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so decoding resumes at the next: E2 82 41 gives two replacement
            // characters, then "A".
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, len));
            text.remove_prefix(len);
        }
    }
    return out;
}

} // namespace

std::string file_stem(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Without this case the last dot, at index 1, would cut ".." to ".".
    if (name == "..") {
        return std::string(name);
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::string(name);
    }
    return std::string(name.substr(0, dot));
}

ImageLabels kept_labels(const std::vector<Observation>& observations)
{
    ImageLabels labels;
    for (const Observation& o : observations) {
        if (o.confidence > k_floor) {
            labels[o.identifier] = static_cast<double>(o.confidence);
        }
    }
    return labels;
}

std::string encode_labels(const RunLabels& labels)
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [stem, image] : labels) {
        nlohmann::json entry = nlohmann::json::object();
        for (const auto& [identifier, confidence] : image) {
            // dump() throws on invalid UTF-8 by default. Names that become equal after replacement
            // share one key, and the later one wins.
            entry[valid_utf8(identifier)] = confidence;
        }
        out[valid_utf8(stem)] = std::move(entry);
    }
    return out.dump();
}

std::optional<std::string> write_replacing(const std::string& target, std::string_view data)
{
    // Same folder as the target, since rename can't cross file systems.
    const std::string partial = target + ".partial-" + std::to_string(::getpid());
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::strerror(errno);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first because close and unlink may overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(partial.c_str());
            return std::strerror(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close can report a delayed write error, so it prevents the rename.
    if (::close(fd) != 0 || ::rename(partial.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(partial.c_str());
        return std::strerror(err);
    }
    return std::nullopt;
}

} // namespace vistrel
