// Release signatures and the checks an update package passes before it is installed.
#include "services/updates/update_package.hpp"
#include "services/updates/update_signature.hpp"
#include "support/temp_dir.hpp"
#include "support/update_feed.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::make_package;
using testing_support::PackageEntry;
using testing_support::ReleaseSigner;
using testing_support::TempDir;

namespace {

// Checks the two gates an update passes: its signature, then its unpacking. The signature tests
// use a throwaway signer to show that a signature holds for one key, one version and one package
// together. The unpacking tests build archives from entry lists, give them to unpack_package with
// a size limit and look at what is on disk afterwards. A refused package must give its reason and
// leave no target folder.
TEST(ReleaseSignature, BindsTheVersionToThePackage)
{
    ReleaseSigner signer;
    auto key = services::updater::read_public_key(signer.public_key());
    ASSERT_TRUE(key) << key.error();
    std::string package = "package bytes";
    std::string signature = signer.sign_release("1.5.0", package);

    EXPECT_TRUE(services::updater::verify_release(*key, "1.5.0", package, signature));
    // An old package offered under a new version, or another package under the signed version.
    EXPECT_FALSE(services::updater::verify_release(*key, "1.6.0", package, signature));
    EXPECT_FALSE(services::updater::verify_release(*key, "1.5.0", "other bytes", signature));
    // Another key's signature.
    ReleaseSigner stranger;
    EXPECT_FALSE(
        services::updater::verify_release(*key, "1.5.0", package, stranger.sign_release("1.5.0", package)));
    // Signatures that are no signature at all.
    for (const char* broken : {"", "not base64!", "AAAA"}) {
        // "AAAA" is well-formed Base64 but carries three bytes instead of 64, so it gets the same
        // message as text that cannot be decoded.
        auto checked = services::updater::verify_release(*key, "1.5.0", package, broken);
        ASSERT_FALSE(checked) << broken;
        EXPECT_EQ(checked.error(), "the update's signature is not Base64 of a 64-byte Ed25519 signature");
    }
}

TEST(ReleaseSignature, TheStatementCarriesTheVersionAndTheDigest)
{
    // The digest of "abc" is the standard's own example.
    EXPECT_EQ(services::updater::signed_statement("1.5.0", "abc"),
              "palomex-update\n1.5.0\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ReleaseSignature, TheKeyMustBeThirtyTwoBytesOfBase64)
{
    // Length counts as well as spelling: four characters carry 3 bytes, and the last key's 48
    // characters, two of them padding, carry 34.
    for (const char* key : {"", "AAAA", "not base64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ=="}) {
        EXPECT_FALSE(services::updater::read_public_key(key)) << key;
    }
    EXPECT_TRUE(services::updater::read_public_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
}

// Already has the executable bin/palomex that unpacking insists on, so when a case appends entries
// and is refused, those entries are the cause.
std::vector<PackageEntry> program_entries()
{
    return {PackageEntry::folder("bin"), PackageEntry::file("bin/palomex", "#!/bin/sh\n", 0755),
            PackageEntry::file("palomex", "#!/bin/sh\n", 0755)};
}

TEST(UpdatePackage, UnpacksAProgramFolderWithItsModesAndInnerLinks)
{
    TempDir dir;
    auto entries = program_entries();
    // The leading ./ must name the same folder as the plain bin/frontend path of the next entry.
    entries.push_back(PackageEntry::folder("./bin/frontend"));
    entries.push_back(PackageEntry::file("bin/frontend/index.html", "<html>"));
    entries.push_back(PackageEntry::symlink("bin/page", "frontend/index.html"));
    // A hard link names its target from the root of the archive, a symbolic link from its own
    // folder, hence the two spellings of one file.
    entries.push_back(PackageEntry::hardlink("bin/page-copy", "bin/frontend/index.html"));
    auto folder = dir / "1.5.0";
    auto unpacked = services::updater::unpack_package(make_package(entries), folder, 1 << 20);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(testing_support::read_text(folder / "bin/page"), "<html>");
    EXPECT_EQ(testing_support::read_text(folder / "bin/page-copy"), "<html>");
    auto perms = fs::status(services::updater::program_in(folder)).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
}

TEST(UpdatePackage, RefusesUnsafeOrIncompletePackagesAndLeavesNothing)
{
    struct Case {
        const char* name;
        std::vector<PackageEntry> extra;
        const char* reason;
    };
    // In the chain, here points to the folder itself, so ../here/.. goes from bin to the folder,
    // stays there through here and then steps above it, although as plain text the path ends
    // inside. In the last case lib must come before lib/x, because the file would land in bin
    // through that link.
    const Case cases[] = {
        {"parent path", {PackageEntry::file("../escaped", "x")}, "unsafe entry (path with ..)"},
        {"parent path inside", {PackageEntry::file("bin/../../escaped", "x")}, "unsafe entry (path with ..)"},
        {"absolute path", {PackageEntry::file("/tmp/escaped", "x")}, "unsafe entry (absolute path)"},
        {"absolute link",
         {PackageEntry::symlink("bin/etc", "/etc")},
         "unsafe entry (link leaving the folder)"},
        {"link upwards",
         {PackageEntry::symlink("bin/up", "../../outside")},
         "unsafe entry (link leaving the folder)"},
        // Each link reads as inside, but together they reach above the folder.
        {"chain of links",
         {PackageEntry::symlink("here", "."), PackageEntry::symlink("bin/away", "../here/..")},
         "unsafe entry (link leaving the folder)"},
        {"hard link upwards", {PackageEntry::hardlink("bin/h", "../outside")}, "unsafe entry (path with ..)"},
        {"special file",
         {PackageEntry{"bin/fifo", PackageEntry::Type::fifo, {}, 0644}},
         "unsafe entry (special file)"},
        {"write through a link",
         {PackageEntry::symlink("lib", "bin"), PackageEntry::file("lib/x", "x")},
         "cannot be unpacked"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto entries = program_entries();
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        auto folder = dir / "incoming";
        auto unpacked = services::updater::unpack_package(make_package(entries), folder, 1 << 20);
        ASSERT_FALSE(unpacked) << c.name;
        EXPECT_NE(unpacked.error().find(c.reason), std::string::npos) << c.name << ": " << unpacked.error();
        // The program's own entries come before the bad one, so anything already unpacked has to
        // be removed again.
        EXPECT_FALSE(fs::exists(folder)) << c.name;
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped")) << c.name;
        // Seen from incoming, both ../escaped and bin/../../escaped lead here.
        EXPECT_FALSE(fs::exists(dir / "escaped")) << c.name;
    }
}

TEST(UpdatePackage, RefusesWhatIsNoProgramFolder)
{
    struct Case {
        const char* name;
        std::string package;
        const char* reason;
    };
    // The program must be at bin/palomex and be executable; either alone is not enough. The 5000
    // equal bytes compress to far less than 4096, so the limit has to count unpacked bytes.
    const Case cases[] = {
        {"no program", make_package({PackageEntry::file("palomex", "#!/bin/sh\n", 0755)}),
         "holds no program"},
        {"program not executable", make_package({PackageEntry::file("bin/palomex", "x", 0644)}),
         "holds no program"},
        {"not an archive", "plain text, not gzip", "cannot be unpacked"},
        {"too large", make_package({PackageEntry::file("bin/palomex", std::string(5000, 'x'), 0755)}),
         "unpacks to more than 4096 bytes"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto unpacked = services::updater::unpack_package(c.package, dir / "incoming", 4096);
        ASSERT_FALSE(unpacked) << c.name;
        EXPECT_NE(unpacked.error().find(c.reason), std::string::npos) << c.name << ": " << unpacked.error();
        EXPECT_FALSE(fs::exists(dir / "incoming")) << c.name;
    }
}

} // namespace
