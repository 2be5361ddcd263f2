/*
 * Computes SHA-256 digests of bytes and files and checks Ed25519 signatures with OpenSSL.
 * verify_release ties the parts together: it decodes the signature, rebuilds the signed statement
 * from the version and the package's digest, and passes both to signature_matches. The package is
 * thus covered through its digest, not signed directly. No state is kept between calls.
 */
#include "services/updates/update_signature.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace services::updater {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Two digits a byte, zero-padded: 10 becomes "0a", so a 32-byte digest always gives 64 characters.
// Without the padding, different digests could give the same text.
std::string lower_hex(const unsigned char* digest, unsigned int length)
{
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

} // namespace

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return lower_hex(digest, length);
}

util::Result<std::string> file_sha256_hex(const std::filesystem::path& path)
{
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return util::fail(std::strerror(errno));
    }
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return util::fail("the SHA-256 digest could not be made");
    }
    // 1 << 20 bytes is 1 MiB, put on the heap to spare the thread's stack.
    std::vector<char> block(1 << 20);
    while (true) {
        ssize_t got = ::read(fd.get(), block.data(), block.size());
        // A signal interrupted the read before any byte came, so it is tried again. A short read
        // is no end either; only 0 is.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return util::fail(std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        // Hashes just the bytes this read gave; the rest of the block may still hold an earlier
        // read.
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return lower_hex(digest, length);
}

// Signer and checker must build this text byte for byte alike. No newline follows the digest, and
// a change to the layout makes existing signatures fail.
std::string signed_statement(std::string_view version, std::string_view package)
{
    return fmt::format("palomex-update\n{}\n{}", version, sha256_hex(package));
}

util::Result<PublicKey> read_public_key(std::string_view base64)
{
    auto bytes = util::from_base64(base64);
    // The size is settled before the copy, which writes into a fixed array of 32 bytes and has no
    // bound of its own.
    if (!bytes || bytes->size() != PublicKey().size()) {
        return util::fail("the update-signing key is not Base64 of a 32-byte Ed25519 public key");
    }
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

util::Result<bool> signature_matches(const PublicKey& key, std::string_view statement,
                                     const std::vector<unsigned char>& signature)
{
    std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest type is given and the statement is verified in
    // one call instead of being fed in pieces.
    if (!pkey || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return util::fail("the signature could not be checked");
    }
    // OpenSSL answers 0 for a mismatch and may answer a negative value for other failures;
    // anything but 1 counts as no match.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1;
}

util::Status verify_release(const PublicKey& key, std::string_view version, std::string_view package,
                            std::string_view signature_base64)
{
    auto signature = util::from_base64(signature_base64);
    if (!signature || signature->size() != 64) {
        return util::fail("the update's signature is not Base64 of a 64-byte Ed25519 signature");
    }
    auto verified = signature_matches(key, signed_statement(version, package), *signature);
    if (!verified) {
        return util::fail("the update's signature could not be checked");
    }
    // The outer result says only that the check ran, the inner bool whether the signature fits.
    // Testing the outer one alone would accept a wrong signature.
    if (!*verified) {
        return util::fail(fmt::format("the signature of update {} does not match its package", version));
    }
    return {};
}

} // namespace services::updater
