#pragma once

#include "util/result.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The signature of a release: an Ed25519 detached signature over the statement
// "palomex-update\n" + version + "\n" + the package's SHA-256 digest in lower-case hex, so that a
// signature binds the version to the package and an old package offered under a new version
// fails.
namespace services::updater {

using PublicKey = std::array<unsigned char, 32>;

// The SHA-256 digest of the bytes in lower-case hex.
std::string sha256_hex(std::string_view bytes);
// The same of a file, read a block at a time so that a large one is never held in memory whole;
// fails with the system's reason when the file cannot be read.
util::Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// The statement a release's signature covers.
std::string signed_statement(std::string_view version, std::string_view package);

// Reads a public key given as Base64 of its 32 bytes.
util::Result<PublicKey> read_public_key(std::string_view base64);

// Whether the Ed25519 signature (its 64 bytes) was made over the statement with the key's
// private half; fails only when the check itself cannot be made.
util::Result<bool> signature_matches(const PublicKey& key, std::string_view statement,
                                     const std::vector<unsigned char>& signature);

// Checks a Base64 signature of the statement for this version and package.
util::Status verify_release(const PublicKey& key, std::string_view version, std::string_view package,
                            std::string_view signature_base64);

} // namespace services::updater
