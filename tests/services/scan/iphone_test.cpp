/*
 * Checks how phones are found, how their recent videos are listed and how files are copied from
 * them, with a helper script standing between the application and the device. The fixture either
 * offers files through that script or swaps it for a canned reply and exit status, and a log of
 * runs shows what the helper was asked or that it was not started. A pull passes checks on the id,
 * the phone path and the destination before the helper writes to a hidden name in the
 * destination's folder. For that reason the tests look at the folder afterwards and not just at
 * the returned status. A record without both device fields takes the path of a plain card copy.
 */
#include "services/app/app.hpp"
#include "services/scan/iphone.hpp"
#include "support/iphone_stand_in.hpp"
#include "support/scoped_process_state.hpp"
#include "support/test_app.hpp"
#include "util/own_temp.hpp"
#include "util/process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using services::ScannedPhoto;
using services::iphone::IPhoneDevice;
using testing_support::IPhoneStandIn;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// Has the form that the id check accepts. A value with other letters would be refused before the
// helper is started.
constexpr const char* k_udid = "00008110-000A1B2C3D4E5F6A";

// Builds a record like those from list_videos, with the phone path in both path fields. Both
// device fields are needed, since a record with one of them is copied as a card file.
ScannedPhoto iphone_file(const std::string& device_path, const std::string& udid = k_udid)
{
    ScannedPhoto photo;
    photo.path = device_path;
    // A path that ends in a slash gives an empty name, which the check for "/DCIM/" itself relies
    // on.
    photo.name = fs::path(device_path).filename().string();
    photo.is_video = true;
    photo.device_path = device_path;
    photo.device_udid = udid;
    return photo;
}

// Reads the error only when there is one, and gives success a word of its own so that it shows up
// in a failed comparison.
std::string failure(const util::Status& status)
{
    return status ? std::string("(success)") : status.error();
}

// Hidden names are included, so a temporary file left behind by a pull makes the comparison fail.
std::vector<std::string> folder_names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted before a test compares
    // them.
    std::sort(names.begin(), names.end());
    return names;
}

class IPhoneAccess : public testing::Test {
  protected:
    TestApp app;
    IPhoneStandIn phones{app};
    // Lies below the test's home folder, which is one of the places where a pull may write.
    fs::path shoot = app.home / "Dropbox" / "Shoot" / "Clips";

    void SetUp() override { fs::create_directories(shoot); }
};

TEST_F(IPhoneAccess, DetectsAttachedPhonesThroughTheHelper)
{
    EXPECT_TRUE(services::iphone::detect_iphones(*app).empty());
    // The phones are attached in the opposite order to the expected list, and they share a name,
    // so the id alone tells them apart and orders them.
    phones.attach("00008110-AAAA", "Sam's iPhone");
    phones.attach("00008030-BBBB", "Sam's iPhone");
    // A folder whose name is no valid id must not be reported as a phone, even with a DCIM folder
    // inside.
    fs::create_directories(fs::path(std::getenv("PALOMEX_IPHONE_STAND_IN")) / "not a udid" / "DCIM");
    EXPECT_EQ(
        services::iphone::detect_iphones(*app),
        (std::vector<IPhoneDevice>{{"00008030-BBBB", "Sam's iPhone"}, {"00008110-AAAA", "Sam's iPhone"}}));
}

// Detection has no way to report an error, so a failed run, a malformed reply and a desk without
// phones all end as an empty list.
TEST_F(IPhoneAccess, ReadsOnlyAWellFormedDeviceListFromASuccessfulRun)
{
    struct Case {
        const char* reply;
        // The helper's exit status. Any reply is ignored when it is not 0, even one that would
        // parse.
        int status;
        std::vector<IPhoneDevice> expected;
    };
    // Unknown keys are ignored and repeated phones are kept as they come. One element without a
    // proper name empties the whole list, and the valid phone beside it is lost with it.
    const Case cases[] = {
        {R"([{"udid":"ab","name":"A","extra":1},{"udid":"ab","name":"A"}])", 0, {{"ab", "A"}, {"ab", "A"}}},
        {"  [ ]\n", 0, {}},
        {R"([{"udid":"ab","name":"A"}])", 1, {}},               // a failed run
        {R"([{"udid":"ab","name":"A"},{"udid":"cd"}])", 0, {}}, // one element without a name
        {R"([{"udid":"ab","name":7}])", 0, {}},
        {R"([{"udid":"ab","name":"A"}] and more)", 0, {}},
        {R"({"udid":"ab","name":"A"})", 0, {}},
        {"", 0, {}},
    };
    for (const auto& c : cases) {
        phones.replace_helper(c.reply, c.status);
        EXPECT_EQ(services::iphone::detect_iphones(*app), c.expected) << c.reply << " exit " << c.status;
    }
    // Every run was "detect" with nothing after it.
    std::string expected_runs;
    // Eight replies must give eight lines. An extra line would mean that a failed or unreadable
    // answer was tried again.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        expected_runs += "detect\n";
    }
    EXPECT_EQ(read_text(phones.runs_log()), expected_runs);
}

// The ages are in seconds and sit on both sides of the 14-day limit: 13 days is listed, 15 days is
// not.
TEST_F(IPhoneAccess, ListsRecentVideosAsScanRecords)
{
    phones.attach(k_udid, "Phone");
    auto clip = phones.add_file(k_udid, "/DCIM/100APPLE/IMG_0001.MOV", 3600);
    phones.add_file(k_udid, "/DCIM/100APPLE/IMG_0002.mp4", 13 * 86'400);
    phones.add_file(k_udid, "/DCIM/100APPLE/IMG_0003.MOV", 15 * 86'400); // older than 14 days
    phones.add_file(k_udid, "/DCIM/100APPLE/IMG_0004.HEIC", 60);         // a photo
    phones.add_file(k_udid, "/DCIM/100APPLE/.IMG_0005.MOV", 60);         // hidden

    auto videos = services::iphone::list_videos(*app, k_udid);
    ASSERT_EQ(videos.size(), 2u);
    const auto& v = videos[0];
    EXPECT_EQ(v.path, "/DCIM/100APPLE/IMG_0001.MOV");
    EXPECT_EQ(v.name, "IMG_0001.MOV");
    EXPECT_EQ(v.device_path, "/DCIM/100APPLE/IMG_0001.MOV");
    EXPECT_EQ(v.device_udid, k_udid);
    EXPECT_TRUE(v.is_video);
    EXPECT_FALSE(v.gps);
    struct stat st {};
    ASSERT_EQ(::stat(clip.c_str(), &st), 0);
    // Whole seconds only: the part of the file's time below a second is not expected to survive
    // the helper's reply.
    EXPECT_EQ(v.captured_ms, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000);
    EXPECT_EQ(videos[1].name, "IMG_0002.mp4");

    // An unattached phone gives an empty list, the same as one without recent videos.
    EXPECT_TRUE(services::iphone::list_videos(*app, "0000-FFFF").empty()); // not attached
}

// Two kinds of bad element are told apart. One with the right fields but an unsuitable path or
// name is skipped alone, while one with a missing or impossible field rejects the reply.
TEST(VideoListReply, KeepsOnlyVideosThatCanBeCopiedSafely)
{
    auto read = [](const char* reply) { return services::iphone::read_video_list(reply, k_udid); };
    auto videos = read(R"([
        {"fileName":"A.MOV","remotePath":"/DCIM/100APPLE/A.MOV","timestamp":"2024-05-01T14:03:22Z","size":10},
        {"fileName":"B.MOV","remotePath":"/DCIM/../etc/B.MOV","timestamp":"2024-05-01T14:03:22Z","size":10},
        {"fileName":"C.MOV","remotePath":"/Media/C.MOV","timestamp":"2024-05-01T14:03:22Z","size":10},
        {"fileName":"../C.MOV","remotePath":"/DCIM/100APPLE/C.MOV","timestamp":"2024-05-01T14:03:22Z","size":10},
        {"fileName":"x/D.MOV","remotePath":"/DCIM/100APPLE/D.MOV","timestamp":"2024-05-01T14:03:22Z","size":10},
        {"fileName":".E.MOV","remotePath":"/DCIM/100APPLE/E.MOV","timestamp":"2024-05-01T14:03:22Z","size":10},
        {"fileName":"..","remotePath":"/DCIM/100APPLE/F.MOV","timestamp":"2024-05-01T14:03:22Z","size":10},
        {"fileName":"G.MOV","remotePath":"/DCIM/G.MOV","timestamp":"not a time","size":0,"extra":true}])");
    ASSERT_TRUE(videos);
    // A and G remain of eight. B climbs out with "..", C lies outside /DCIM, and the other four
    // have names with a slash, a leading dot or nothing but dots.
    ASSERT_EQ(videos->size(), 2u);
    EXPECT_EQ((*videos)[0].captured_ms, 1'714'572'202'000);
    EXPECT_EQ((*videos)[1].name, "G.MOV");
    // An unreadable time does not cost the video its place; it becomes 0. A size of 0 and an extra
    // key are accepted as well.
    EXPECT_EQ((*videos)[1].captured_ms, 0);

    // One malformed element spoils the whole reply.
    EXPECT_FALSE(read(R"([{"fileName":"A.MOV","remotePath":"/DCIM/A.MOV","timestamp":"x"}])"));
    // Differs from the reply before it in having a size, but a negative one, which counts as
    // malformed.
    EXPECT_FALSE(read(R"([{"fileName":"A.MOV","remotePath":"/DCIM/A.MOV","timestamp":"x","size":-1}])"));
    EXPECT_FALSE(read(R"([] x)"));
    // An empty array is a valid reply, so the result holds a list that can be asked whether it is
    // empty.
    EXPECT_TRUE(read("[]")->empty());
}

TEST_F(IPhoneAccess, PullsAPhoneFileIntoPlace)
{
    phones.attach(k_udid, "Phone");
    phones.add_file(k_udid, "/DCIM/100APPLE/IMG_0001.MOV", 60, "the clip");
    // The destination is already taken, so success has to replace the old file.
    write_text(shoot / "IMG_0001.MOV", "an older copy");
    ASSERT_TRUE(services::iphone::pull_file(*app, iphone_file("/DCIM/100APPLE/IMG_0001.MOV"),
                                            (shoot / "IMG_0001.MOV").string()));
    EXPECT_EQ(read_text(shoot / "IMG_0001.MOV"), "the clip");
    // One name is left, so the hidden file that the helper wrote to has become the destination and
    // no second copy remains.
    EXPECT_THAT(folder_names(shoot), testing::ElementsAre("IMG_0001.MOV"));
}

// Goes through the ways a pull can fail and checks at the end that the earlier import still has
// its bytes and that no partial file lies beside it.
TEST_F(IPhoneAccess, AFailedPullKeepsTheFileAlreadyThere)
{
    phones.attach(k_udid, "Phone");
    write_text(shoot / "IMG_0009.MOV", "imported last week");
    // The phone is attached but was never given this file, so the failure comes from the real
    // helper script and not from a canned reply.
    auto missing = services::iphone::pull_file(*app, iphone_file("/DCIM/100APPLE/IMG_0009.MOV"),
                                               (shoot / "IMG_0009.MOV").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to pull IMG_0009.MOV from iPhone");
    EXPECT_EQ(read_text(shoot / "IMG_0009.MOV"), "imported last week");

    // A helper that says it failed after writing part of the file leaves nothing behind.
    phones.replace_helper(R"({"success": false})");
    EXPECT_FALSE(services::iphone::pull_file(*app, iphone_file("/DCIM/100APPLE/IMG_0009.MOV"),
                                             (shoot / "IMG_0009.MOV").string()));
    // The reply claims success while the exit status is 1. Both have to agree before a pull
    // counts.
    phones.replace_helper(R"({"success": true, "note": 1})", 1);
    EXPECT_FALSE(services::iphone::pull_file(*app, iphone_file("/DCIM/100APPLE/IMG_0009.MOV"),
                                             (shoot / "IMG_0009.MOV").string()));
    // A reply of success with no file written is no success either.
    phones.replace_helper(R"({"success": true})");
    EXPECT_FALSE(services::iphone::pull_file(*app, iphone_file("/DCIM/100APPLE/IMG_0009.MOV"),
                                             (shoot / "IMG_0009.MOV").string()));
    EXPECT_EQ(read_text(shoot / "IMG_0009.MOV"), "imported last week");
    EXPECT_THAT(folder_names(shoot), testing::ElementsAre("IMG_0009.MOV"));
}

// What a pull writes into a shared folder is named so that, left behind by a run that was
// killed, a later import into the folder knows it as this machine's and removes it once the
// process is gone.
TEST_F(IPhoneAccess, APullWritesThroughAHiddenNameOfThisMachineAndProcess)
{
    // The reply reports failure, so nothing is moved into place, and the log still holds the name
    // that the helper was given.
    phones.replace_helper(R"({"success": false})");
    ASSERT_FALSE(services::iphone::pull_file(*app, iphone_file("/DCIM/100APPLE/IMG_0001.MOV"),
                                             (shoot / "IMG_0001.MOV").string()));
    // The helper's one run: its operands, the last of them the file it was to write.
    std::string run = read_text(phones.runs_log());
    std::string operands = fmt::format("pull {} /DCIM/100APPLE/IMG_0001.MOV ", k_udid);
    ASSERT_TRUE(run.starts_with(operands) && run.ends_with('\n')) << run;
    // What follows the known operands, less the line break at the end. Cutting by length and not
    // at spaces keeps a path with spaces whole.
    fs::path written = run.substr(operands.size(), run.size() - operands.size() - 1);
    EXPECT_EQ(written.parent_path(), shoot);
    EXPECT_TRUE(written.filename().string().starts_with('.')) << written;
    auto writer = util::parse_own_temp_name(written.filename().string());
    ASSERT_TRUE(writer) << written;
    EXPECT_EQ(writer->host, util::host_tag());
    // The process id is that of the application, here the test itself, and not that of the helper,
    // which runs as a child with an id of its own.
    EXPECT_EQ(writer->pid, ::getpid());
}

// Each row breaks one rule and expects the sentence for that rule, so a refusal for another reason
// does not pass.
TEST_F(IPhoneAccess, RefusesUnsafeCopiesWithoutTouchingTheDisk)
{
    phones.replace_helper(R"({"success": true})");
    auto home = app.home.string();
    // The folder that holds mounted cards. It is no valid destination itself, while a file inside
    // a card's folder below it is.
    auto card = (app.root / "media" / "user").string();
    struct Case {
        std::string udid;
        std::string device_path;
        std::string destination;
        std::string sentence;
    };
    // Appending "2" to the home path gives a neighbour that begins with the same characters, so
    // comparing plain text prefixes would let it through. "/DCIM" without its slash is refused,
    // while "/DCIM/" passes further down.
    const Case cases[] = {
        {"", "/DCIM/A.MOV", home + "/A.MOV", "iPhone error: Invalid iPhone UDID format"},
        {"XYZ", "/DCIM/A.MOV", home + "/A.MOV", "iPhone error: Invalid iPhone UDID format"},
        {"abc-DEF", "/DCIM", home + "/A.MOV", "iPhone error: Invalid iPhone file path"},
        {"abc", "/DCIM/100APPLE/../../etc/passwd", home + "/A.MOV", "iPhone error: Invalid iPhone file path"},
        {"abc", "/Media/A.MOV", home + "/A.MOV", "iPhone error: Invalid iPhone file path"},
        {"abc", "/DCIM/A.MOV", "/etc/A.MOV", "iPhone error: Destination path outside allowed directories"},
        {"abc", "/DCIM/A.MOV", home + "2/A.MOV",
         "iPhone error: Destination path outside allowed directories"},
        {"abc", "/DCIM/A.MOV", "relative/A.MOV",
         "iPhone error: Destination path outside allowed directories"},
        {"abc", "/DCIM/A.MOV", card, "iPhone error: Destination path outside allowed directories"},
        {"abc", "/DCIM/A.MOV", home + "/../x/A.MOV", "iPhone error: Invalid destination path"},
    };
    for (const auto& c : cases) {
        auto result = services::iphone::pull_file(*app, iphone_file(c.device_path, c.udid), c.destination);
        ASSERT_FALSE(result) << c.destination;
        EXPECT_EQ(result.error(), c.sentence) << c.udid << " " << c.device_path << " " << c.destination;
    }
    // The log appears with the first run, so its absence shows that the refusals came before the
    // helper was started.
    EXPECT_FALSE(fs::exists(phones.runs_log())); // the helper never ran

    // The checks pass for "/DCIM/" itself, a name with two dots in it, and a card below a
    // mount root; the helper then runs.
    for (const auto& destination : {home + "/a..b.MOV", card + "/CARD/A.MOV"}) {
        // The folder has to exist, so that the failure expected next comes from the missing output
        // and not from the destination.
        fs::create_directories(fs::path(destination).parent_path());
        auto result = services::iphone::pull_file(*app, iphone_file("/DCIM/"), destination);
        // The two spaces are intended: the record for "/DCIM/" has an empty name, which leaves a
        // gap in the sentence.
        EXPECT_EQ(failure(result), "Failed to pull  from iPhone") << destination; // nothing was written
    }
    EXPECT_TRUE(fs::exists(phones.runs_log()));
}

TEST_F(IPhoneAccess, CopiesCardFilesWithTheirPermissions)
{
    auto source = app.root / "card" / "DCIM" / "A.CR2";
    write_text(source, "raw bytes");
    // Read and write for the owner and read for the group is an unusual set, so a copy made with
    // default permissions would normally show.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write_text(shoot / "A.CR2", "older");
    ScannedPhoto photo;
    photo.path = source.string();
    photo.name = "A.CR2";
    photo.device_udid = k_udid; // one device field alone is still a card file
    ASSERT_TRUE(services::iphone::pull_file(*app, photo, (shoot / "A.CR2").string()));
    EXPECT_EQ(read_text(shoot / "A.CR2"), "raw bytes");
    EXPECT_EQ(fs::status(shoot / "A.CR2").permissions(), fs::status(source).permissions());

    photo.path = (app.root / "card" / "gone.CR2").string();
    auto gone = services::iphone::pull_file(*app, photo, (shoot / "A.CR2").string());
    ASSERT_FALSE(gone);
    // The end of the sentence is the system's own text for a missing file, so it reaches the user
    // unchanged.
    EXPECT_EQ(gone.error(), "Copy failed: No such file or directory");
    // The copy that fails has the finished file of the first copy as its destination, which must
    // stay as it was.
    EXPECT_EQ(read_text(shoot / "A.CR2"), "raw bytes");
    EXPECT_THAT(folder_names(shoot), testing::ElementsAre("A.CR2"));
}

// A missing interpreter gives the ordinary results, an empty list or the usual pull sentence, and
// no error of its own. Card files need no helper and are still copied.
TEST(IPhoneWithoutPython, DetectsNothingAndPullsNothingButCardsStillCopy)
{
    // The lookup also tries these two places, and a test cannot hide them, so it steps aside where
    // one exists.
    if (fs::exists("/opt/homebrew/bin/python3") || fs::exists("/usr/local/bin/python3")) {
        GTEST_SKIP() << "this machine has a Python the lookup would find";
    }
    ::unsetenv("PALOMEX_QC_PYTHON");
    TestApp app;
    EXPECT_TRUE(services::iphone::detect_iphones(*app).empty());
    EXPECT_TRUE(services::iphone::list_videos(*app, k_udid).empty());
    auto pulled =
        services::iphone::pull_file(*app, iphone_file("/DCIM/A.MOV"), (app.home / "A.MOV").string());
    EXPECT_EQ(failure(pulled), "Failed to pull A.MOV from iPhone");

    write_text(app.root / "A.CR2", "x");
    ScannedPhoto card;
    // The path alone is enough for a card copy: the name and both device fields stay empty.
    card.path = (app.root / "A.CR2").string();
    EXPECT_TRUE(services::iphone::pull_file(*app, card, (app.home / "A.CR2").string()));
}

TEST(IPhoneHelperScript, IsTheResourceFoldersScriptNeverOneBelowTheWorkingFolder)
{
    TestApp app;
    const auto bundled = (app.shell.resource_dir() / "resources" / "iphone-helper.py").string();
    EXPECT_EQ(services::iphone::helper_script_path(*app), bundled);
    testing_support::TempDir elsewhere;
    testing_support::ScopedWorkingFolder in_elsewhere(elsewhere.path());
    // A decoy at the same relative place below the working folder. A lookup by relative path would
    // pick it up and run a script from wherever the application was started.
    write_text(elsewhere / "resources" / "iphone-helper.py", "");
    EXPECT_EQ(services::iphone::helper_script_path(*app), bundled);
}

// The folder a pull writes into is shared with others: whatever is found at the name the
// helper is given, a link included, is left as it is and fails the pull.
TEST_F(IPhoneAccess, TheHelperPullsOnlyIntoANewFileNeverThroughWhatIsThere)
{
    phones.attach(k_udid, "Phone");
    phones.add_file(k_udid, "/DCIM/100APPLE/IMG_0001.MOV", 60, "the clip");
    fs::path outside = app.root / "outside";
    fs::create_directories(outside);
    write_text(outside / "victim", "someone else's");
    struct Case {
        const char* name;
        // Puts an obstacle at the destination before the run; the first case leaves the place
        // empty to show that the same command otherwise succeeds.
        std::function<void(const fs::path&)> plant;
        bool pulled;
    };
    // The link to nothing is the subtle case: a test for existence follows the link and finds no
    // file, yet writing through it would create "new" in the outside folder.
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}, true},
        {"a link to a file", [&](const fs::path& at) { fs::create_symlink(outside / "victim", at); }, false},
        {"a link to nothing", [&](const fs::path& at) { fs::create_symlink(outside / "new", at); }, false},
        {"a file", [](const fs::path& at) { write_text(at, "someone's file"); }, false},
    };
    for (const auto& c : cases) {
        fs::path destination = shoot / (std::string(c.name) + ".MOV");
        c.plant(destination);
        // Looks at the entry itself and does not follow a link, so a link replaced by a regular
        // file is noticed.
        auto before = fs::symlink_status(destination).type();
        util::ProcessOptions run;
        run.program = "/usr/bin/python3";
        run.args = {phones.helper_path().string(), "pull", k_udid, "/DCIM/100APPLE/IMG_0001.MOV",
                    destination.string()};
        auto result = util::run_process(run);
        ASSERT_TRUE(result) << c.name;
        // A refusal is told in the reply and not by the exit status, which stays 0 in all four
        // cases.
        EXPECT_EQ(result->exit_code, 0) << c.name << result->err;
        auto reply = util::parse_json_strict(result->out);
        ASSERT_TRUE(reply) << c.name << result->out;
        EXPECT_EQ((*reply)["success"], c.pulled) << c.name << result->out;
        if (c.pulled) {
            EXPECT_EQ(read_text(destination), "the clip") << c.name;
        } else {
            EXPECT_EQ(fs::symlink_status(destination).type(), before) << c.name;
        }
    }
    EXPECT_EQ(read_text(shoot / "a file.MOV"), "someone's file");
    // The file "new" is missing here, which shows that the helper did not write through the
    // dangling link.
    EXPECT_THAT(folder_names(outside), testing::ElementsAre("victim"));
    EXPECT_EQ(read_text(outside / "victim"), "someone else's");
}

// Runs the script from the source tree with the library it uses for real phones, to show that an
// absent phone or service is answered and not raised as an error.
TEST(IPhoneHelperScript, AnswersEmptyListsWithoutAPhone)
{
    // The real library path: no stand-in, and (on a build machine) no phone or no usbmuxd.
    for (std::vector<std::string> words :
         {std::vector<std::string>{"detect"}, {"list-videos", k_udid, "--days", "14"}}) {
        util::ProcessOptions run;
        run.program = "/usr/bin/python3";
        run.args = {std::string(PALOMEX_SOURCE_DIR) + "/resources/iphone-helper.py"};
        run.args.insert(run.args.end(), words.begin(), words.end());
        run.env.emplace("PALOMEX_IPHONE_STAND_IN", std::nullopt);
        auto result = util::run_process(run);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exit_code, 0) << result->err;
        auto reply = util::parse_json_strict(result->out);
        ASSERT_TRUE(reply) << result->out;
        // Any array passes, empty or not, so the test also holds on a machine where a phone
        // happens to be attached.
        EXPECT_TRUE(reply->is_array());
    }
}

} // namespace
