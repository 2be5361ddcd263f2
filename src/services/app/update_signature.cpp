/*
 * Checks that an update package was signed with a given Ed25519 key. The key's text becomes raw
 * bytes in read_public_key; verify_release then decodes the signature, rebuilds the statement from
 * the version and the package's hash, and has OpenSSL check one against the other. The signature
 * covers that short statement, not the package bytes directly, so whoever signs must form it byte
 * for byte alike.
 */
#include "services/app/update_signature.hpp"

#include <fmt/core.h>
#include <memory>
#include <openssl/evp.h>

namespace services::updater {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

int base64_value(char c)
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
    // Also the answer for `=`, so padding anywhere but at the end fails the decoding.
    return -1;
}

} // namespace

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits for each byte keep the length fixed: 10 becomes `0a`, and a 32-byte digest
        // gives 64 digits.
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

// Empty text decodes to no bytes rather than failing, so callers must check the length they need.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        int value = base64_value(text[i]);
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
    // Three characters leave 18 bits; shifting by 6 puts them where a full group has them, and the
    // top two bytes are the data, so `TWE=` gives 0x4D 0x61. With two characters there are 12 bits
    // and a shift by 12, so `TQ==` gives 0x4D.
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

// With the version inside, a signature made for one version does not verify under another. No
// newline follows the hash.
std::string signed_statement(std::string_view version, std::string_view package)
{
    return fmt::format("palomex-update\n{}\n{}", version, sha256_hex(package));
}

util::Result<PublicKey> read_public_key(std::string_view base64)
{
    auto bytes = decode_base64(base64);
    if (!bytes || bytes->size() != PublicKey().size()) {
        return util::fail("the update-signing key is not Base64 of a 32-byte Ed25519 public key");
    }
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

util::Status verify_release(const PublicKey& key, std::string_view version, std::string_view package,
                            std::string_view signature_base64)
{
    auto signature = decode_base64(signature_base64);
    if (!signature || signature->size() != 64) {
        return util::fail("the update's signature is not Base64 of a 64-byte Ed25519 signature");
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    if (!pkey || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return util::fail("the update's signature could not be checked");
    }
    std::string statement = signed_statement(version, package);
    // Ed25519 does its own hashing, so the setup above names no digest and the message goes in
    // with one call. Only 1 means a match; 0 and negative results both end as a failure.
    int verified =
        EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(statement.data()), statement.size());
    if (verified != 1) {
        return util::fail(fmt::format("the signature of update {} does not match its package", version));
    }
    return {};
}

} // namespace services::updater
