#pragma once

#include "services/updates/update_signature.hpp"
#include "services/updates/version.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The self-updater facility: the release feed's manifest, the signed download, and the
// installation that the launcher takes up at the next start.
//
// The manifest at the feed is one JSON object {"version", "url", "signature"}: the version
// text, the package's absolute address, and the Base64 Ed25519 signature of the statement
// described in update_signature.hpp. An installed version lives in "versions/<V>/" of the
// install folder; the link "current" names the one to start.
namespace services::updater {

struct FacilityConfig {
    // The manifest's address.
    std::string feed_url;
    // Base64 of the 32-byte Ed25519 public key releases are signed with.
    std::string public_key;
    // Where "versions/" and "current" live (the application data folder).
    std::filesystem::path install_root;
    // Only https addresses, for the feed and the package (off only in test builds).
    bool https_only = true;
    std::size_t max_manifest_bytes = 64 * 1024;
    // The download stops once this much has arrived.
    std::size_t max_package_bytes = 512 * 1024 * 1024;
    std::uint64_t max_unpacked_bytes = 2ULL * 1024 * 1024 * 1024;
    // A version folder that must outlive old-version clean-up (the one running now).
    std::optional<std::filesystem::path> keep;
};

// What the feed offers.
struct AvailableUpdate {
    std::string version;
    std::string url;
    std::string signature;
};

using VersionComparator = bool (*)(const Version& feed, const Version& running);

class Facility {
  public:
    // Fails when the key is missing or malformed, or the feed is not an allowed address.
    static util::Result<Facility> build(FacilityConfig config, VersionComparator differs);

    // Reads the manifest; none when the comparator finds no update against the running version.
    util::Result<std::optional<AvailableUpdate>> check(const Version& running) const;

    // Downloads the package and verifies its signature for the offered version; answers the
    // package bytes. A reply other than 2xx fails with "Download request failed with status: {}".
    util::Result<std::string> download(const AvailableUpdate& update) const;

    // Unpacks the package into a fresh folder, checks it, moves it to "versions/<V>" and
    // switches "current" to it with one rename. On failure "current" is left as it was.
    util::Status install(const AvailableUpdate& update, std::string_view package) const;

  private:
    Facility(FacilityConfig config, PublicKey key, VersionComparator differs);

    FacilityConfig m_config;
    PublicKey m_key;
    VersionComparator m_differs;
};

// The folder of the version "current" names, none when there is none.
std::optional<std::filesystem::path> current_version_folder(const std::filesystem::path& install_root);

} // namespace services::updater
