#pragma once

#include "support/fake_service.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// An Ed25519 key pair made for one test, signing releases (and the QC-script bundles) as the
// release process does.
class ReleaseSigner {
  public:
    ReleaseSigner();
    ~ReleaseSigner();
    ReleaseSigner(const ReleaseSigner&) = delete;
    ReleaseSigner& operator=(const ReleaseSigner&) = delete;

    // Base64 of the 32-byte public key.
    std::string public_key() const;
    // Base64 of the signature of the release statement for this version and package.
    std::string sign_release(std::string_view version, std::string_view package) const;
    // Base64 of the signature of any statement.
    std::string sign(std::string_view statement) const;

  private:
    struct Key;
    std::unique_ptr<Key> m_key;
};

// One entry of a package archive.
struct PackageEntry {
    enum class Type { file, folder, symlink, hardlink, fifo };
    std::string path;
    Type type = Type::file;
    // The content of a file, the target of a link.
    std::string text;
    int mode = 0644;

    static PackageEntry file(std::string path, std::string content, int mode = 0644);
    static PackageEntry folder(std::string path);
    static PackageEntry symlink(std::string path, std::string target);
    static PackageEntry hardlink(std::string path, std::string target);
};

// A gzip-compressed tar archive of the entries, in order, written as given (unsafe ones
// included).
std::string make_package(const std::vector<PackageEntry>& entries);

// A program folder package whose "bin/palomex" is a shell script printing `marker`.
std::string program_package(std::string_view marker);

// A release published on the fake service: the manifest at "/downloads/latest.json" and the
// package at "/downloads/palomex-<version>.tar.gz". The signature is made for `signed_version`
// when given (a relabelled package), else for the version itself.
struct Release {
    Release(std::string version_text, std::string package_bytes)
        : version(std::move(version_text)), package(std::move(package_bytes))
    {
    }
    std::string version;
    std::string package;
    std::optional<std::string> signed_version;
    std::optional<std::string> signature;
};
void publish_release(FakeService& service, const ReleaseSigner& signer, const Release& release);
std::string package_path(std::string_view version);

} // namespace testing_support
