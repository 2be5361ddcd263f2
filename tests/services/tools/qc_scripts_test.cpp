// The QC-script bundle: its path and asset rules, its Base64, the update against the fake
// service with every check before a write, the signature and the staged swap.
#include "services/app/config_store.hpp"
#include "services/tools/photo_qc.hpp"
#include "services/tools/qc_scripts.hpp"
#include "services/updates/update_signature.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/update_feed.hpp"
#include "util/text.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <span>
#include <stdexcept>

namespace fs = std::filesystem;
namespace qs = services::qc_scripts;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::QcBundle;
using testing_support::read_text;
using testing_support::ReleaseSigner;
using testing_support::TestApp;

namespace {

using Updated = util::Result<std::optional<std::string>>;

} // namespace

// Failed expectations show the version or the sentence.
namespace std {
// Updated is only an alias, so argument-dependent lookup looks in the namespaces of the real type.
// It reaches std through the std::optional argument of the Result, which is why this overload has
// to stand in std for GoogleTest to find it.
void PrintTo(const Updated& updated, std::ostream* out)
{
    // There are three outcomes, tested from the outside in: a failed Result, a Result holding an
    // empty optional, and a Result holding a version. The doubled star unwraps first the Result
    // and then the optional, so it is reached only when both hold something.
    if (!updated) {
        *out << "failure \"" << updated.error() << "\"";
    } else {
        *out << (*updated ? "installed " + **updated : std::string("nothing to do"));
    }
}
} // namespace std

namespace {

// A success with an empty optional: the update ran without an error but installed nothing. It
// compares unequal both to a failure and to an installed version.
Updated nothing()
{
    return Updated(std::optional<std::string>());
}

Updated installed(std::string version)
{
    return Updated(std::optional<std::string>(std::move(version)));
}

Updated failed(std::string sentence)
{
    // Wraps the sentence as the Result's error, so a whole outcome can be compared in one
    // EXPECT_EQ, wording included.
    return Updated(util::fail(std::move(sentence)));
}

// Both predicates are asked about each path, so a row that passes as a script also proves that the
// same path is refused as an asset, and the other way round.
TEST(QcScriptPaths, OnlyPlainNamesAtTheTopOrInThePluginFolderPass)
{
    struct Case {
        const char* path;
        bool script;
        bool asset;
    };
    // The plugin folder may appear once and only as the first component: lrplugin/Info.lua passes,
    // lrplugin/lrplugin/x.lua does not. Scripts may also stand at the top, but assets may not, so
    // icon.png alone is refused. An asset's name may not start with a dot, and only .png is taken.
    const Case cases[] = {
        {"run-qc.py", true, false},
        {"lrplugin/Info.lua", true, false},
        {"export.jsx", true, false},
        {"vistrel.swift", true, false},
        {".lua", true, false},
        {".py", false, false},
        {"x.py", true, false},
        {"lrplugin/lrplugin/x.lua", false, false},
        {"../x.py", false, false},
        {"/run-qc.py", false, false},
        {"sub/x.py", false, false},
        {"lrplugin/", false, false},
        {"run qc.py", false, false},
        {"run-qc.sh", false, false},
        {"ünï.py", false, false},
        {"lrplugin/icon.png", false, true},
        {"lrplugin/a.png", false, true},
        {"lrplugin/.png", false, false},
        {"lrplugin/.icon.png", false, false},
        {"lrplugin/sub/icon.png", false, false},
        {"icon.png", false, false},
        {"lrplugin/icon.jpg", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qs::script_path_allowed(c.path), c.script) << c.path;
        EXPECT_EQ(qs::asset_path_allowed(c.path), c.asset) << c.path;
    }
}

TEST(QcScriptBase64, SkipsWhiteSpaceStopsAtTheFirstPadAndRefusesOtherCharacters)
{
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // In "aGVs=bG8=" the first four characters give "hel" and the pad ends the reading, so the
    // rest is ignored. "aGVsbA" has no pad: six characters carry 36 bits, which make the four
    // bytes of "hell" and four bits that are dropped. "-" belongs to the URL-safe alphabet and is
    // refused here. Refusal is nullopt, which differs from the empty string that empty input
    // gives.
    const Case cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVs\nbG8", "hello"},
        {" a G V s\tb G 8 \r\n", "hello"},
        {"aGVs=bG8=", "hel"},
        {"aGVsbA", "hell"},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"", ""},
        {"aGVs*bG8", std::nullopt},
        {"aGVsbG8-", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qs::decode_base64(c.text), c.bytes) << c.text;
    }
}

TEST(QcScriptQuoting, QuotesAndEscapesAsThePathMessagesShowIt)
{
    EXPECT_EQ(qs::quote_text("../x.py"), "\"../x.py\"");
    // Quote, backslash, newline and tab get their short escapes. The escape character has none, so
    // it appears as its hexadecimal code in braces and can't act on a terminal that prints the
    // message.
    EXPECT_EQ(qs::quote_text("a\"b\\c\nd\te\x1b"), "\"a\\\"b\\\\c\\nd\\te\\u{1b}\"");
}

TEST(QcScriptVersions, AreOrderedByTheirNumbersThenTheirReleaseTag)
{
    struct Case {
        const char* candidate;
        const char* installed;
        bool older;
    };
    // Parts are compared as numbers, so 1.9 is older than 1.10 although it sorts after it as text,
    // and 07 equals 7. With equal numbers the tag's word decides before its number: beta2 comes
    // before rc1. Numbers within a tag are numeric too, so rc10 is not older than rc9. Letter case
    // and the separator before a tag don't matter.
    const Case cases[] = {
        {"1.9", "1.10", true},
        {"1.10", "1.9", false},
        {"2.0", "2.0", false},
        {"2.0", "2.0.1", true},
        {"2.0.0", "2", false},
        {"2025-01-14", "2025-01-15", true},
        {"v3", "v4", true},
        {"07", "7", false},
        {"abc", "def", false},
        // A release before its numbers comes before them and after the numbers before.
        {"1.0-rc1", "2.0", true},
        {"1.0-rc1", "1.0", true},
        {"1.0", "1.0-rc1", false},
        {"1.0", "2.0", true},
        {"1.2.3-rc1", "1.2.4", true},
        {"1.2.4-rc1", "1.2.3", false},
        {"1.0-rc1", "1.0-rc2", true},
        {"1.0-rc10", "1.0-rc9", false},
        {"1.0-beta2", "1.0-rc1", true},
        {"1.0-alpha", "1.0-alpha1", true},
        {"1.0.RC1", "1.0-rc2", true},
        {"1.0rc1", "1.0", true},
        {"1.0-rc.2", "1.0-rc1", false},
        // Either side unreadable: no order.
        {"1.0-rc1-hotfix", "2.0", false},
        {"2.0", "1.0+build7", false},
    };
    // False means either "not older" or "can't be ordered": abc against def gives it in both
    // directions. A caller that must not go backwards therefore has to ask version_readable as
    // well.
    for (const auto& c : cases) {
        EXPECT_EQ(qs::version_older(c.candidate, c.installed), c.older)
            << c.candidate << " / " << c.installed;
    }
}

TEST(QcScriptVersions, OnlyNumbersWithAtMostOneReleaseTagCanBeOrdered)
{
    // A leading v is allowed, but a number must follow it. A dash may separate numbers as well as
    // a tag, so a date is readable. Each separator needs something after it, which refuses "1..0",
    // "1.0-" and "1.0-rc.", while "1.0-rc" passes with a tag that has no number. A second tag, as
    // in 1.0-rc1-hotfix, makes the whole version unreadable.
    const std::pair<const char*, bool> cases[] = {
        {"1.0", true},       {"v2", true},    {"2025-01-14", true},  {"1.0-rc1", true},
        {"2.1.beta2", true}, {"3b", true},    {"1.0-rc", true},      {"1.0-rc.1", true},
        {"abc", false},      {"", false},     {"v", false},          {"1.0-", false},
        {"1..0", false},     {"1.0 ", false}, {"1.0+build7", false}, {"1.0-rc1-hotfix", false},
        {"1.0-rc.", false},  {"rc1", false},  {"1.0-é1", false},
    };
    for (const auto& [version, readable] : cases) {
        EXPECT_EQ(qs::version_readable(version), readable) << version;
    }
}

TEST(QcScriptManifest, IsReadStrictly)
{
    // Unknown keys are ignored at both levels, so a service may add fields without breaking builds
    // already in use. A manifest with no assets key reads as one with an empty list.
    auto good = qs::parse_manifest(R"({"version":"7","files":[{"path":"run-qc.py","content":"x","sha256":"ab",
        "extra":1}],"other":true})");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->version, "7");
    EXPECT_TRUE(good->assets.empty());
    // A repeated key is refused instead of letting one of its values win silently. The other rows
    // are a missing version, a version that is a number, a file without its digest, assets given
    // as null where leaving them out would be fine, and text after the closing brace.
    for (const char* bad : {
             R"({"version":"7","version":"8","files":[]})",
             R"({"files":[]})",
             R"({"version":7,"files":[]})",
             R"({"version":"7","files":[{"path":"a.py","content":"x"}]})",
             R"({"version":"7","files":[],"assets":null})",
             R"({"version":"7","files":[]} trailing)",
         }) {
        EXPECT_FALSE(qs::parse_manifest(bad)) << bad;
    }
}

TEST(QcScriptManifest, HasRunQcLooksAtTheLastComponent)
{
    // The last component must equal run-qc.py exactly. A match on the beginning would take
    // run-qc.pyc, and a match on the end would take xrun-qc.py.
    EXPECT_TRUE(qs::has_run_qc({"a.py", "run-qc.py"}));
    EXPECT_TRUE(qs::has_run_qc({"lrplugin/run-qc.py"}));
    EXPECT_FALSE(qs::has_run_qc({"run-qc.pyc", "xrun-qc.py"}));
}

// An App signed in against the fake service, with the build's bundle key.
struct BundleUpdate : ::testing::Test {
    // Members are built in this order and destroyed in reverse. The service must exist before t
    // asks for its origin, and t before away uses its root; away is then gone before t is.
    FakeService service;
    ReleaseSigner signer;
    TestApp t{service.origin()};
    // Away from the source tree, whose scripts folder ships every script of its own.
    testing_support::ScopedWorkingFolder away{t.root.path()};
    // Known only once the app is set up, so SetUp fills it. The tests form the staging and backup
    // folders by adding .incoming and .previous to this path, which makes them its siblings.
    fs::path live;

    void SetUp() override
    {
        // This call hands the app the signer's public key, which the constructor call above
        // doesn't. The API key is stored and the scripts folder read only after it, so both belong
        // to the app in its final setup.
        t.init(TestApp::default_paths(t.root.path()), service.origin(), signer.public_key());
        services::config_store::set_api_key(*t, "key-1");
        live = qs::scripts_root(*t);
    }

    // Static, so that the test without a key can call it without building this fixture.
    static QcBundle bundle(std::string version)
    {
        QcBundle b;
        b.version = std::move(version);
        // The version is printed by run-qc.py itself, so a test can read that file and tell which
        // set is really in place, apart from what .version says. run-qc.py comes first, and tests
        // below rely on that when they drop or alter files[0].
        b.files = {{"run-qc.py", "print('qc " + b.version + "')\n"}, {"lrplugin/Info.lua", "return {}\n"}};
        b.assets = {{"lrplugin/icon.png", std::string("\x89PNG\r\n\x1a\n", 8)}};
        return b;
    }

    // A reply's body of the test's own, signed.
    void serve_signed(const std::string& body)
    {
        // The signature covers the statement made from this exact body. A test changes the body
        // first and signs it afterwards, so the signature check passes and the failure it sees
        // comes from the check it is about.
        service.keep_qc_scripts(
            {{"body", body}, {"signature", signer.sign(qs::signed_statement(body))}, {"mode", "normal"}});
    }

    // The rename is a parameter so that a test can make one step of the swap fail or stop. By
    // default it is the real one.
    Updated update(const services::RenamePath& rename = services::rename_path)
    {
        return qs::update_scripts(*t, rename);
    }
};

TEST_F(BundleUpdate, InstallsACheckedBundleWholeAndSaysSoOnStandardOutput)
{
    testing_support::serve_bundle(service, bundle("1.0"), signer);
    testing::internal::CaptureStdout();
    // The update runs between the start and the end of the capture, and the captured text is
    // fetched before the ASSERT. An early return from the test would otherwise leave standard
    // output captured.
    auto updated = update();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(*updated, "1.0");
    EXPECT_EQ(out, "[qc] scripts updated to 1.0 (2 files, 1 assets)\n");
    EXPECT_EQ(read_text(live / ".version"), "1.0");
    EXPECT_EQ(read_text(live / "run-qc.py"), "print('qc 1.0')\n");
    EXPECT_EQ(read_text(live / "lrplugin" / "icon.png"), std::string("\x89PNG\r\n\x1a\n", 8));
    // Neither sibling may outlive a finished swap: the staged folder has become the live one, and
    // there was no earlier set to keep.
    EXPECT_FALSE(fs::exists(live.string() + ".incoming"));
    EXPECT_FALSE(fs::exists(live.string() + ".previous"));
    EXPECT_TRUE(qs::bundle_verified(*t));
    auto asked = service.requests_to("GET", "/api/desktop/qc-scripts");
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].header("x-api-key"), "key-1");

    // The same version again is nothing to do; with run-qc.py gone it is installed again.
    EXPECT_EQ(update(), nothing());
    // .version still says 1.0 after this, so the next update shows that a matching version alone
    // is not enough to skip the work. The set must also have its run-qc.py.
    fs::remove(live / "run-qc.py");
    EXPECT_EQ(update(), installed("1.0"));
    EXPECT_TRUE(fs::exists(live / "run-qc.py"));
}

TEST_F(BundleUpdate, AVerifiedCopyIsWhereTheScriptsAreRunFrom)
{
    QcBundle b = bundle("1.0");
    // scripts_dir_with looks for a folder that holds the named script, and the standard bundle has
    // no qc_worker.py.
    b.files.emplace_back("qc_worker.py", "print()\n");
    testing_support::serve_bundle(service, b, signer);
    ASSERT_TRUE(update());
    EXPECT_EQ(services::photo_qc::scripts_dir_with(*t, "qc_worker.py"), live);

    // A build with another key does not take that copy for checked.
    ReleaseSigner other;
    // The root is the same, so the installed files stay on disk untouched and only the key
    // changes. What flips the answer is therefore the comparison with the build's key, not
    // anything missing from the folder.
    t.init(TestApp::default_paths(t.root.path()), service.origin(), other.public_key());
    EXPECT_FALSE(qs::bundle_verified(*t));
    EXPECT_EQ(services::photo_qc::scripts_dir_with(*t, "qc_worker.py"), std::nullopt);
}

TEST_F(BundleUpdate, ABundleWithoutAssetsInstallsAndCountsNone)
{
    QcBundle b = bundle("2.0");
    b.with_assets = false;
    testing_support::serve_bundle(service, b, signer);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(update());
    // The count of assets is printed even when it is zero, so the line keeps one form.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[qc] scripts updated to 2.0 (2 files, 0 assets)\n");
}

TEST_F(BundleUpdate, EveryBadFileFailsTheWholeBundleBeforeAnyWrite)
{
    struct Case {
        const char* name;
        std::function<void(QcBundle&)> spoil;
        std::string failure;
    };
    // Each spoil edits a good bundle before it is served, so the signature matches the spoiled
    // content and the named check has to catch it. Erasing the first file removes run-qc.py and
    // leaves Info.lua, which tells that case from a bundle with no scripts at all.
    const Case cases[] = {
        {"no scripts", [](QcBundle& b) { b.files.clear(); }, "server returned no scripts"},
        {"a path outside", [](QcBundle& b) { b.files.emplace_back("../evil.py", "x"); },
         "refusing suspicious script path \"../evil.py\""},
        {"an asset path outside", [](QcBundle& b) { b.assets.emplace_back("lrplugin/../x.png", "x"); },
         "refusing suspicious asset path \"lrplugin/../x.png\""},
        {"no run-qc.py", [](QcBundle& b) { b.files.erase(b.files.begin()); },
         "server's script set has no run-qc.py"},
    };
    for (const auto& c : cases) {
        QcBundle b = bundle("3.0");
        c.spoil(b);
        testing_support::serve_bundle(service, b, signer);
        EXPECT_EQ(update(), failed((c.failure))) << c.name;
        // No row installs anything, so the folder was absent before each update and must still be.
        // The staging folder must be absent too, which shows that the checks come before the first
        // write and are not cleaned up after.
        EXPECT_FALSE(fs::exists(live)) << c.name;
        EXPECT_FALSE(fs::exists(live.string() + ".incoming")) << c.name;
    }
}

TEST_F(BundleUpdate, DigestsMatchInEitherCaseAndNotOneDigitShort)
{
    struct Case {
        const char* name;
        // Turns the right digest into the one to serve. With no failure given, the bundle must
        // install.
        std::function<std::string(std::string)> digest;
        std::optional<std::string> failure;
    };
    auto upper = [](std::string d) {
        for (auto& c : d) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return d;
    };
    // The row that succeeds stands last. All rows carry version 4.0, so after an install the later
    // ones would find nothing to do and never reach the digest. Dropping the first digit leaves 63
    // of 64, which a comparison of matching ends alone would accept.
    const Case cases[] = {
        {"one digit short", [](std::string d) { return d.substr(1); }, "run-qc.py failed its checksum"},
        {"another file's", [](std::string) { return std::string(64, 'a'); }, "run-qc.py failed its checksum"},
        {"upper case", upper, std::nullopt},
    };
    for (const auto& c : cases) {
        util::Json manifest = util::Json::parse(bundle("4.0").body());
        // files[0] is run-qc.py, the name the failures give. The content stays as it was and only
        // its digest changes.
        manifest["files"][0]["sha256"] = c.digest(manifest["files"][0]["sha256"].get<std::string>());
        serve_signed(util::dump_json(manifest));
        auto updated = update();
        if (c.failure) {
            EXPECT_EQ(updated, failed(*c.failure)) << c.name;
        } else {
            // Both halves are needed: an update with nothing to do is also a success, but with an
            // empty optional.
            EXPECT_TRUE(updated && *updated) << c.name;
        }
    }
}

TEST_F(BundleUpdate, AnAssetIsCheckedOnItsDecodedBytes)
{
    // A hundred bytes encode to 136 characters, so the loop below makes two lines, of 76 and 60.
    // That is the line length MIME uses, and the decoder must skip the breaks.
    std::string png(100, 'p');
    auto data = std::span(reinterpret_cast<const unsigned char*>(png.data()), png.size());
    std::string text = util::base64(data);
    std::string wrapped;
    for (std::size_t i = 0; i < text.size(); i += 76) {
        wrapped += text.substr(i, 76) + "\n";
    }
    struct Case {
        const char* name;
        std::string base64;
        // The text whose digest is served. For an accepted row it is also exactly what must end up
        // in the file.
        std::string digest_of;
        std::optional<std::string> failure;
    };
    // Eight characters decode to six bytes, so a pad put after them cuts the asset to the first
    // six bytes of png. The digest served is that of those six and the row passes, which shows
    // that the check runs on the decoded bytes and not on the text.
    const Case cases[] = {
        {"lines of 76", wrapped, png, std::nullopt},
        {"stopped at a pad", text.substr(0, 8) + "=" + text.substr(8), png.substr(0, 6), std::nullopt},
        {"not base64", text.substr(0, 4) + "!" + text.substr(4), png, "lrplugin/icon.png is not base64"},
        {"other bytes", text, "other", "lrplugin/icon.png failed its checksum"},
    };
    for (const auto& c : cases) {
        util::Json manifest = util::Json::parse(bundle("5.0").body());
        manifest["assets"][0]["base64"] = c.base64;
        manifest["assets"][0]["sha256"] = services::updater::sha256_hex(c.digest_of);
        serve_signed(util::dump_json(manifest));
        auto updated = update();
        if (c.failure) {
            EXPECT_EQ(updated, failed(*c.failure)) << c.name;
        } else {
            ASSERT_TRUE(updated && *updated) << c.name;
            EXPECT_EQ(read_text(live / "lrplugin" / "icon.png"), c.digest_of) << c.name;
            // The next row carries the same version 5.0. Without this removal it would have
            // nothing to do, and its asset would never be looked at.
            fs::remove(live / "run-qc.py");
        }
    }
}

TEST_F(BundleUpdate, TheServiceAnswersAndTheSizeLimit)
{
    struct Case {
        const char* name;
        std::string mode;
        Updated expected;
    };
    // A service without a bundle is a normal answer and gives nothing to do, while a server error
    // is a failure that names the status. The size is reported in whole kilobytes, so anything
    // from 4096KB up to just under 4097KB reads the same.
    const Case cases[] = {
        {"no bundle", "missing", nothing()},
        {"a failing service", "broken", failed("server said 500 Internal Server Error")},
        {"past 4 MiB", "oversize", failed("script bundle is 4096KB, refusing it")},
    };
    for (const auto& c : cases) {
        testing_support::serve_bundle(service, bundle("6.0"), signer, c.mode);
        EXPECT_EQ(update(), c.expected) << c.name;
        EXPECT_FALSE(fs::exists(live)) << c.name;
    }
    testing_support::serve_bundle(service, bundle("6.0"), signer, "cut");
    auto cut = update();
    // A reply that breaks off must not pass as a shorter bundle. Only the failure is checked, not
    // its wording.
    ASSERT_FALSE(cut);
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(BundleUpdate, ABodyOfExactlyFourMebibytesIsRead)
{
    std::string body = bundle("7.0").body();
    // The limit itself is accepted and one byte more is not. 4'194'305 bytes divided by 1024 is
    // still 4096 in whole numbers, so the refusal names the same size as the limit.
    for (std::size_t size : {qs::k_max_bundle_bytes, qs::k_max_bundle_bytes + 1}) {
        std::string padded = body;
        // Spaces after the closing brace are legal JSON, so the body can grow to any size and
        // still parse. It is signed after the padding, which keeps the signature right for both
        // sizes.
        padded.resize(size, ' ');
        serve_signed(padded);
        auto updated = update();
        // By the second pass 7.0 is installed. An update that compared versions first would find
        // nothing to do, so the failure shows that the size is judged before the content.
        if (size == qs::k_max_bundle_bytes) {
            EXPECT_TRUE(updated && *updated == "7.0") << (updated ? "" : updated.error());
        } else {
            EXPECT_EQ(updated, util::Result<std::optional<std::string>>(
                                   util::fail("script bundle is 4096KB, refusing it")));
        }
    }
}

TEST_F(BundleUpdate, AnUnsignedOrAlteredBundleIsRefusedWhenTheBuildHasAKey)
{
    const std::pair<const char*, const char*> cases[] = {
        {"unsigned", "the script bundle isn't signed, refusing it"},
        {"tampered", "the script bundle's signature doesn't match it, refusing it"},
    };
    // The two sentences differ so that a missing signature can be told from a wrong one.
    for (const auto& [mode, failure] : cases) {
        testing_support::serve_bundle(service, bundle("8.0"), signer, mode);
        EXPECT_EQ(update(), failed((failure))) << mode;
        EXPECT_FALSE(fs::exists(live)) << mode;
    }
    // This signature is correct for its body but made with another key. It gets the same sentence
    // as an altered body, since the check against the build's key can't tell the two apart.
    ReleaseSigner stranger;
    testing_support::serve_bundle(service, bundle("8.0"), stranger);
    EXPECT_EQ(update(), util::Result<std::optional<std::string>>(
                            util::fail("the script bundle's signature doesn't match it, refusing it")));
}

TEST_F(BundleUpdate, AnOlderBundleIsRefusedAndTheInstalledOneKept)
{
    testing_support::serve_bundle(service, bundle("2.10"), signer);
    ASSERT_TRUE(update());
    // As text 2.9 sorts after 2.10, so only a comparison by number refuses it. The live set must
    // be unchanged afterwards, and 2.11 must still go in.
    testing_support::serve_bundle(service, bundle("2.9"), signer);
    EXPECT_EQ(update(), util::Result<std::optional<std::string>>(
                            util::fail("refusing QC scripts 2.9: they are older than the installed 2.10")));
    EXPECT_EQ(read_text(live / ".version"), "2.10");
    testing_support::serve_bundle(service, bundle("2.11"), signer);
    EXPECT_EQ(update(), installed("2.11"));
    EXPECT_EQ(read_text(live / "run-qc.py"), "print('qc 2.11')\n");
}

TEST_F(BundleUpdate, AReleaseTagOrAnUnreadableVersionNeverPutsAnOlderSetInPlace)
{
    testing_support::serve_bundle(service, bundle("2.0"), signer);
    ASSERT_TRUE(update());
    // 2.0-rc3 has the same numbers as the installed 2.0, and its tag places it before the release.
    // For the last two rows version_older would answer false, so a check of that alone would let
    // them in; they are refused for being unreadable, with a sentence of their own.
    const std::pair<const char*, const char*> refused[] = {
        {"1.0-rc1", "refusing QC scripts 1.0-rc1: they are older than the installed 2.0"},
        {"2.0-rc3", "refusing QC scripts 2.0-rc3: they are older than the installed 2.0"},
        {"latest", "refusing QC scripts latest: their version can't be ordered against the installed 2.0"},
        {"1.0-rc1-hotfix",
         "refusing QC scripts 1.0-rc1-hotfix: their version can't be ordered against the installed 2.0"},
    };
    for (const auto& [version, failure] : refused) {
        testing_support::serve_bundle(service, bundle(version), signer);
        EXPECT_EQ(update(), failed(failure)) << version;
        EXPECT_EQ(read_text(live / ".version"), "2.0") << version;
        EXPECT_EQ(read_text(live / "run-qc.py"), "print('qc 2.0')\n") << version;
    }
    // Tags are no bar to going forward: 2.1-rc1 is newer than 2.0, and 2.1 is newer than its own
    // candidate.
    testing_support::serve_bundle(service, bundle("2.1-rc1"), signer);
    EXPECT_EQ(update(), installed("2.1-rc1"));
    testing_support::serve_bundle(service, bundle("2.1"), signer);
    EXPECT_EQ(update(), installed("2.1"));
}

// Where a process stopped inside an update's file work: the rename that never came back.
struct StoppedHere : std::runtime_error {
    // A type of its own, so EXPECT_THROW can tell the staged stop from any other error the update
    // might throw.
    StoppedHere() : std::runtime_error("the process was killed here") {}
};

TEST_F(BundleUpdate, AnUpdateKilledInsideItsSwapIsMadeGoodAtTheNextStart)
{
    fs::path previous = live.string() + ".previous";
    fs::path incoming = live.string() + ".incoming";
    // Killed once the live set was moved aside, before the new one moved in.
    auto killed_before_placing = [&](const fs::path& from, const fs::path& to) {
        // The move of the live set to .previous has another source and goes through. Only the move
        // of the staged set into place stops, so the disk holds .incoming, and also .previous if a
        // set was installed before.
        if (from == incoming) {
            throw StoppedHere();
        }
        return services::rename_path(from, to);
    };
    struct Case {
        const char* name;
        bool installed_before;
        // Further changes to the folders between the stop and the next start, such as a staged set
        // that was never finished.
        std::function<void()> after_kill;
        qs::SwapRecovery recovered;
        std::optional<std::string> live_version;
    };
    // In the first row both 1.0 in .previous and a whole 2.0 in .incoming exist, and the set that
    // was live wins. The staged set is used only when there is no earlier one, and then only with
    // its signature mark and run-qc.py. In the last row the move back to live was already done, so
    // recovery has nothing to put in place but still clears the staged folder.
    const Case cases[] = {
        {"the set moved aside comes back", true, [] {}, qs::SwapRecovery::previous, "1.0"},
        {"a first install's whole staged set is put in place", false, [] {}, qs::SwapRecovery::incoming,
         "2.0"},
        {"a staged set without its signature mark is left", false,
         [&] { fs::remove(incoming / ".signed-by"); }, qs::SwapRecovery::nothing, std::nullopt},
        {"a staged set without run-qc.py is left", false, [&] { fs::remove(incoming / "run-qc.py"); },
         qs::SwapRecovery::nothing, std::nullopt},
        {"a live set is never touched", true, [&] { fs::rename(previous, live); }, qs::SwapRecovery::nothing,
         "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one app root. A 2.0 left live by an earlier row would make the 1.0
        // install below fail as older, and a leftover sibling would change what recovery finds.
        for (const auto& folder : {live, previous, incoming}) {
            fs::remove_all(folder);
        }
        if (c.installed_before) {
            testing_support::serve_bundle(service, bundle("1.0"), signer);
            ASSERT_EQ(update(), installed("1.0"));
        }
        testing_support::serve_bundle(service, bundle("2.0"), signer);
        EXPECT_THROW((void)update(killed_before_placing), StoppedHere);
        // The stop must really have left the gap, with no live set at all, or the recovery below
        // would prove nothing.
        EXPECT_FALSE(fs::exists(live));
        c.after_kill();

        testing::internal::CaptureStderr();
        EXPECT_EQ(qs::recover_interrupted_swap(*t), c.recovered);
        std::string said = testing::internal::GetCapturedStderr();
        if (c.live_version) {
            EXPECT_EQ(read_text(live / ".version"), *c.live_version);
            EXPECT_EQ(read_text(live / "run-qc.py"), "print('qc " + *c.live_version + "')\n");
            // Recovery moves whole folders with their signature mark, so the set it puts back
            // still counts as checked.
            EXPECT_TRUE(qs::bundle_verified(*t));
            // Nothing the cut-short update staged or moved aside is left beside the live set.
            EXPECT_FALSE(fs::exists(incoming));
            EXPECT_FALSE(fs::exists(previous));
        } else {
            EXPECT_FALSE(fs::exists(live));
        }
        // Something is said on standard error exactly when a set was put in place.
        EXPECT_EQ(said.empty(), c.recovered == qs::SwapRecovery::nothing) << said;
    }
    // The next update finds its way from whatever was recovered.
    EXPECT_EQ(update(), installed("2.0"));
    // The last row left 1.0 live and the service still offering 2.0, so the update above was an
    // ordinary one from old to new and has to clean up after itself.
    EXPECT_FALSE(fs::exists(previous));
}

TEST_F(BundleUpdate, AFailedSwapPutsTheOldSetBack)
{
    testing_support::serve_bundle(service, bundle("1.0"), signer);
    ASSERT_TRUE(update());
    testing_support::serve_bundle(service, bundle("1.1"), signer);
    // This one returns an error where the test above throws, so the update keeps control and can
    // undo its first move. Renames from any other folder, .previous included, still work.
    auto refuse_placing = [&](const fs::path& from, const fs::path& to) {
        if (from.filename() == "qc-scripts.incoming") {
            return std::make_error_code(std::errc::permission_denied);
        }
        return services::rename_path(from, to);
    };
    // The failure is the system's own text for the error code.
    EXPECT_EQ(update(refuse_placing), failed(("Permission denied")));
    EXPECT_EQ(read_text(live / ".version"), "1.0");
    EXPECT_EQ(read_text(live / "run-qc.py"), "print('qc 1.0')\n");
    EXPECT_FALSE(fs::exists(live.string() + ".previous"));
}

TEST_F(BundleUpdate, NothingIsAskedWhileSignedOut)
{
    services::config_store::set_api_key(*t, "");
    // A valid bundle is waiting, so the silence comes from the empty API key and not from an empty
    // service. The last check shows that no request was sent at all, and the one before it that
    // being signed out isn't logged as a failure.
    testing_support::serve_bundle(service, bundle("1.0"), signer);
    testing::internal::CaptureStderr();
    EXPECT_EQ(update(), nothing());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(BundleUpdate, AReleaseBuildAsksOnlyOverHttpsAndFollowsNoRedirectToAnotherHost)
{
    auto settings = qs::fetch_settings(*t, "key-1");
    // The fake service's origin is plain http, so the rule is switched on by hand. The address is
    // refused before a connection is made, which the empty list of requests proves.
    settings.https_only = true;
    EXPECT_EQ(qs::fetch_manifest(settings).error(),
              "refusing to fetch the QC scripts from " + service.origin() + ": it isn't https");
    EXPECT_TRUE(service.requests().empty());

    FakeService elsewhere;
    // The other host offers a bundle that would install, signed with the right key. Only the
    // refusal to follow the redirect can keep it out, and the 302 is then reported like any other
    // unexpected status.
    testing_support::serve_bundle(elsewhere, bundle("1.0"), signer);
    service.keep_qc_scripts({{"mode", "redirect"}, {"redirect_to", elsewhere.origin()}});
    EXPECT_EQ(update(), failed(("server said 302 Found")));
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(BundleUpdateWithoutKey, InstallsAfterTheChecksButNeverCountsAsVerifiedAndSaysSoOnce)
{
    FakeService service;
    ReleaseSigner signer;
    // Built without init and a public key, so this app has no key to check a signature with.
    TestApp t(service.origin());
    testing_support::ScopedWorkingFolder away(t.root.path());
    services::config_store::set_api_key(*t, "key-1");
    QcBundle b = BundleUpdate::bundle("1.0");
    b.files.emplace_back("qc_worker.py", "print()\n");
    service.keep_qc_scripts({{"body", b.body()}, {"mode", "unsigned"}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(qs::update_scripts(*t), installed("1.0"));
    // A new version makes the second update install again. Both updates run inside one capture, so
    // comparing the whole log shows that the notice came once and not once per install.
    b.version = "1.1";
    service.keep_qc_scripts({{"body", b.body()}, {"mode", "unsigned"}});
    EXPECT_TRUE(qs::update_scripts(*t));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        logged,
        "[qc] this build carries no key to check the QC scripts' signature: the downloaded scripts are kept "
        "but never run, and the shipped ones are used\n");
    EXPECT_FALSE(qs::bundle_verified(*t));
    // qc_worker.py is on disk in the downloaded set, yet its folder isn't offered, because the set
    // isn't verified.
    EXPECT_EQ(services::photo_qc::scripts_dir_with(*t, "qc_worker.py"), std::nullopt);

    // A build with a key takes the same version again, signed, and only then runs it.
    t.init(TestApp::default_paths(t.root.path()), service.origin(), signer.public_key());
    // The bundle still says 1.1, the version already on disk. It is installed again because the
    // copy there was never verified, so a matching version doesn't end the update early.
    testing_support::serve_bundle(service, b, signer);
    EXPECT_EQ(qs::update_scripts(*t), installed("1.1"));
    EXPECT_TRUE(qs::bundle_verified(*t));
    EXPECT_EQ(services::photo_qc::scripts_dir_with(*t, "qc_worker.py"), qs::scripts_root(*t));
}

TEST(ScriptUpdateThread, LogsAFailureAndTriesAgainADayLater)
{
    FakeService service;
    TestApp t(service.origin());
    services::config_store::set_api_key(*t, "key-1");
    service.answer("GET", "/api/desktop/qc-scripts", FakeAnswer::text(503, "busy"));
    std::vector<std::chrono::seconds> waits;
    testing::internal::CaptureStderr();
    // The hook stands in for the day's sleep and also ends the thread's loop. After the first wait
    // it returns true, since 1 < 2, and a second try follows; after the second it returns false.
    // That gives two requests and two waits of 86,400 seconds.
    qs::script_update_thread(*t, [&](std::chrono::seconds wait) {
        waits.push_back(wait);
        return waits.size() < 2;
    });
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(86'400),
                                                        std::chrono::seconds(86'400)}));
    EXPECT_EQ(service.requests_to("GET", "/api/desktop/qc-scripts").size(), 2U);
    EXPECT_NE(
        logged.find(
            "[qc] script update failed, keeping the current set: server said 503 Service Unavailable\n"),
        std::string::npos)
        << logged;
}

} // namespace
