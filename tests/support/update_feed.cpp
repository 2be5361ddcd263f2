/*
 * Makes signed release packages and serves them from the fake service. A package is built in
 * memory as a compressed archive, its version and bytes are signed with a key made for the test,
 * and publish_release registers the manifest and the package under matching paths. The overrides
 * in Release let a test publish a signature that doesn't fit what is served.
 */
#include "support/update_feed.hpp"

#include "services/updates/update_signature.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <span>
#include <stdexcept>
#include <sys/stat.h>

namespace testing_support {

namespace {

// A hard link counts as a regular file here, because tar tells it apart by its link target, which
// make_package sets separately.
mode_t type_bits(PackageEntry::Type type)
{
    switch (type) {
    case PackageEntry::Type::folder:
        return AE_IFDIR;
    case PackageEntry::Type::symlink:
        return AE_IFLNK;
    case PackageEntry::Type::fifo:
        return AE_IFIFO;
    case PackageEntry::Type::file:
    case PackageEntry::Type::hardlink:
        return AE_IFREG;
    }
    return AE_IFREG;
}

} // namespace

// Defined here so that the header needs no OpenSSL types. It owns the key, and freeing a null one
// does nothing, so a failed key generation needs no special case.
struct ReleaseSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

ReleaseSigner::ReleaseSigner() : m_key(std::make_unique<Key>())
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // The steps run in order and stop at the first failure; generation puts the new key straight
    // into m_key, which owns it from then on.
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 ||
        EVP_PKEY_keygen(context, &m_key->pkey) != 1) {
        EVP_PKEY_CTX_free(context);
        throw std::runtime_error("could not make an Ed25519 key pair");
    }
    EVP_PKEY_CTX_free(context);
}

// Defaulted here and not in the header, because the unique_ptr can delete a Key only where the
// type is complete.
ReleaseSigner::~ReleaseSigner() = default;

std::string ReleaseSigner::public_key() const
{
    unsigned char raw[32];
    // Goes in as the room in the buffer and comes out as the number of bytes written.
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(m_key->pkey, raw, &size);
    return util::base64(std::span<const unsigned char>(raw, size));
}

std::string ReleaseSigner::sign_release(std::string_view version, std::string_view package) const
{
    // The statement comes from the application's own function, so the signed bytes have the form
    // that the application builds too.
    return sign(services::updater::signed_statement(version, package));
}

std::string ReleaseSigner::sign(std::string_view statement) const
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 hashes internally, so no digest is named, and it signs the whole statement in one
    // call. The null check comes first, so a failed allocation ends in the same exception as a
    // failed signature.
    bool signed_ok =
        context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key->pkey) == 1 &&
        EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) == 1;
    // Freed before the check, so the context is released on the failing path as well.
    EVP_MD_CTX_free(context);
    if (!signed_ok) {
        throw std::runtime_error("could not sign the release");
    }
    return util::base64(std::span<const unsigned char>(signature, size));
}

PackageEntry PackageEntry::file(std::string path, std::string content, int mode)
{
    return {std::move(path), Type::file, std::move(content), mode};
}

PackageEntry PackageEntry::folder(std::string path)
{
    // Folders get the execute bit, without which nothing inside them could be reached after
    // unpacking.
    return {std::move(path), Type::folder, {}, 0755};
}

PackageEntry PackageEntry::symlink(std::string path, std::string target)
{
    return {std::move(path), Type::symlink, std::move(target), 0777};
}

PackageEntry PackageEntry::hardlink(std::string path, std::string target)
{
    return {std::move(path), Type::hardlink, std::move(target), 0644};
}

// Nothing is checked or normalised: a path such as "../x" goes to the archive writer as it stands,
// so tests can build hostile packages.
std::string make_package(const std::vector<PackageEntry>& entries)
{
    archive* out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    archive_write_add_filter_gzip(out);
    std::string bytes;
    // The archive goes to memory: the callback appends each block to bytes and returns its full
    // size, which tells libarchive that all of it was consumed.
    archive_write_open(
        out, &bytes, nullptr,
        [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, type_bits(e.type));
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        // Only plain files carry content; for links the same text field holds the target, so it
        // must not be written as data.
        bool has_data = e.type == PackageEntry::Type::file;
        if (e.type == PackageEntry::Type::symlink) {
            archive_entry_set_symlink(entry, e.text.c_str());
        } else if (e.type == PackageEntry::Type::hardlink) {
            archive_entry_set_hardlink(entry, e.text.c_str());
        }
        // The size is part of the header, so it must be set before the header is written and must
        // match the data that follows.
        archive_entry_set_size(entry, has_data ? static_cast<la_int64_t>(e.text.size()) : 0);
        archive_write_header(out, entry);
        if (has_data) {
            archive_write_data(out, e.text.data(), e.text.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes out what is still buffered and the end of the archive, so bytes is complete
    // only after this.
    archive_write_close(out);
    archive_write_free(out);
    return bytes;
}

std::string program_package(std::string_view marker)
{
    // Folders come before what they contain. The top-level script passes its arguments on to
    // bin/palomex, and the link's target is relative to bin, so bin/resources leads to
    // bin/frontend.
    return make_package({
        PackageEntry::folder("bin"),
        PackageEntry::file("bin/palomex", fmt::format("#!/bin/sh\necho {}\n", marker), 0755),
        PackageEntry::file("palomex", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/palomex\" \"$@\"\n", 0755),
        PackageEntry::folder("bin/frontend"),
        PackageEntry::file("bin/frontend/index.html", "<!doctype html>\n"),
        PackageEntry::symlink("bin/resources", "frontend"),
    });
}

std::string package_path(std::string_view version)
{
    return fmt::format("/downloads/palomex-{}.tar.gz", version);
}

void publish_release(FakeService& service, const ReleaseSigner& signer, const Release& release)
{
    // An explicit signature wins over signed_version, which wins over the version. With version
    // "2.0.0" and signed_version "1.0.0", the manifest says 2.0.0 while the signature covers 1.0.0
    // and the same package bytes.
    std::string signature = release.signature.value_or(
        signer.sign_release(release.signed_version.value_or(release.version), release.package));
    util::Json manifest = {{"version", release.version},
                           {"url", service.origin() + package_path(release.version)},
                           {"signature", signature}};
    service.answer("GET", "/downloads/latest.json", FakeAnswer::json(200, manifest));
    // The path comes from the same function as the manifest's address, so the two cannot drift
    // apart.
    service.answer("GET", package_path(release.version),
                   FakeAnswer::text(200, release.package, "application/gzip"));
}

} // namespace testing_support
