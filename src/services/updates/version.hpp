#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace services::updater {

// A semantic version: major.minor.patch, an optional pre-release text after "-" and an
// optional build-metadata text after "+".
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    bool operator==(const Version&) const = default;
};

// Reads a version text ("1.4.2", "2.0.0-rc.1+build.7"); none when it is no semantic version.
// The three numbers have no leading zeros; the two texts are dot-separated identifiers of
// letters, digits and "-". Such a text never holds "/" and is never "." or "..", so it can
// name a folder.
std::optional<Version> parse_version(std::string_view text);

// The feed's version is an update exactly when any of the five parts differs from the running
// version, the two texts compared exactly: a lower version is an update too.
bool version_differs(const Version& feed, const Version& running);

} // namespace services::updater
