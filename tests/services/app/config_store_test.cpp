/*
 * Checks the settings store and the API key through the public functions of `config_store`, on a
 * new `TestApp` in each test with folders of its own. Most tests either seed the JSON settings
 * file and then ask for values, or set values and then look at the file. Plain setters write after
 * a delay, so a test that reads the file back after one of them calls `flush` or `quit` first,
 * while `config_set` has written by the time it returns. The API key tests run the same legacy
 * file against secret stores that last, that forget or that refuse, because the store decides
 * whether the key may leave the file.
 */
#include "services/app/config_store.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace cs = services::config_store;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// Dereferences `app_data` unchecked, so it needs an app whose paths include a data folder. Nothing
// is created here; the file need not exist yet.
fs::path settings_file(TestApp& t)
{
    return *t->paths().app_data / "palomex-ingest.json";
}

// The comparison is on dumped text, so it pins the order of the keys as well as their values. A
// new setting has to be added here in its place. `dropboxRootMatchesApp` is null rather than false
// because with no root set there is nothing to compare.
TEST(ConfigStore, FreshStoreAnswersTheDefaultsInOrder)
{
    TestApp t;
    auto config = cs::load_config(*t);
    EXPECT_EQ(
        util::dump_json(config),
        R"({"serviceId":"","dropboxRoot":"","dropboxRootConfirmed":false,"dropboxRootMatchesApp":null,)"
        R"("dropboxAppPaths":[],"importRoot":"","outputFolder":"","editorEnabled":false,)"
        R"("autoEnhanceEnabled":false,"iphoneEnabled":true,"ejectAfterImport":true,"qcEnabled":false,)"
        R"("lrEditorEnabled":true,"lrQcEnabled":true,"skyReplacementEnabled":true,"lightroomStepSkipped":false})");
}

// No value is converted to the expected type: the number 0 does not turn `iphoneEnabled` off, it
// falls back to the default, true. Each bad entry is replaced by itself, so one wrong type does
// not fail the whole read.
TEST(ConfigStore, WronglyTypedValuesReadAsDefaults)
{
    TestApp t;
    write_text(settings_file(t),
               R"({"qcEnabled":"yes","iphoneEnabled":0,"importRoot":5,"serviceId":null,"email":["x"]})");
    auto config = cs::load_config(*t);
    EXPECT_EQ(config["qcEnabled"], false);
    EXPECT_EQ(config["iphoneEnabled"], true);
    EXPECT_EQ(config["importRoot"], "");
    EXPECT_EQ(config["serviceId"], "");
    EXPECT_EQ(cs::email(*t), "");
    EXPECT_FALSE(cs::qc_enabled(*t));
}

// The file is valid JSON with an array at the top. The getter still answers true, the default, so
// the content is ignored instead of raising an error.
TEST(ConfigStore, ContentThatIsNotAnObjectReadsAsEmpty)
{
    TestApp t;
    write_text(settings_file(t), "[true]");
    EXPECT_TRUE(cs::eject_after_import(*t));
}

// One call of `config_set`: the key, the value sent and the exact message expected when it is
// refused.
struct SetCase {
    const char* key;
    util::Json value;
    const char* failure; // nullptr: accepted
};

TEST(ConfigStore, ConfigSetChecksKeysAndFolders)
{
    TestApp t;
    std::string home = t.home.string();
    std::string card = (t->paths().mount_roots.front() / "CARD").string();
    fs::create_directories(home + "/Shoots");
    fs::create_directories(card + "/Shoots");
    // Folder values pass several checks, and the message tells which one stopped them. Null and
    // the empty string clear a folder and skip the checks. Two dots are refused even inside a
    // name, as in `a..b`. The `home + "by/x"` case guards against comparing bare prefixes: with a
    // home of `/h/me`, the path `/h/meby/x` starts with the same letters but lies outside it. A
    // mount root itself is refused, while a folder below it passes.
    const SetCase cases[] = {
        {"qcEnabled", "yes", nullptr},
        {"dropboxRoot", nullptr, nullptr},
        {"importRoot", "", nullptr},
        {"importRoot", home + "/Shoots", nullptr},
        {"importRoot", home, nullptr},
        {"importRoot", card + "/Shoots", nullptr},
        {"outputFolder", 42, "Invalid folder path"},
        {"dropboxRoot", util::Json::array({home}), "Invalid folder path"},
        {"importRoot", home + std::string(1, '\0') + "/x", "Invalid folder path"},
        {"importRoot", card + "/../x", "Invalid folder path"},
        {"importRoot", home + "/a..b", "Invalid folder path"},
        {"importRoot", "/tmp/x", "Folder must be within home directory or a mounted volume"},
        {"importRoot", home + "by/x", "Folder must be within home directory or a mounted volume"},
        {"dropboxRoot", t->paths().mount_roots.front().string(),
         "Folder must be within home directory or a mounted volume"},
        {"outputFolder", "relative/path", "Folder must be within home directory or a mounted volume"},
        {"apiKey", "k", "Invalid config key: apiKey"},
        {"email", "a@b", "Invalid config key: email"},
        {"autostartDecided", true, "Invalid config key: autostartDecided"},
        {"QcEnabled", true, "Invalid config key: QcEnabled"},
        // Allowed, but no folder there: a typed path that names nothing.
        {"importRoot", home + "/Shots",
         "That folder doesn't exist. Create it first, or choose one that does."},
        {"dropboxRoot", card + "/Dropbox",
         "That folder doesn't exist. Create it first, or choose one that does."},
    };
    for (const auto& c : cases) {
        // Read ahead of the call, since earlier cases have already stored values under the same
        // keys. A refused call must leave that value, not an empty one.
        auto before = cs::open_store(*t).get(c.key);
        auto r = cs::config_set(*t, c.key, c.value);
        if (c.failure == nullptr) {
            EXPECT_TRUE(r) << c.key << " " << c.value << ": " << (r ? "" : r.error());
            // Looks at the stored value itself, not at what a getter makes of it, so the string
            // given for `qcEnabled` comes back unchanged.
            EXPECT_EQ(cs::open_store(*t).get(c.key), c.value) << c.key;
        } else {
            ASSERT_FALSE(r) << c.key << " " << c.value;
            EXPECT_EQ(r.error(), c.failure);
            EXPECT_EQ(cs::open_store(*t).get(c.key), before) << "stored despite failing: " << c.key;
        }
    }
    EXPECT_FALSE(cs::qc_enabled(*t)); // "yes" was stored, and reads as the default
}

TEST(ConfigStore, WithoutAHomeOnlyMountedVolumesPass)
{
    // `base` only provides a root folder to derive paths from. It is declared before `t`, so it is
    // destroyed after it and the folder stays for the whole test.
    TestApp base;
    auto paths = TestApp::default_paths(base.root.path());
    paths.home.reset();
    TestApp t(paths);
    EXPECT_FALSE(cs::config_set(*t, "importRoot", "/anything/at/all"));
    fs::create_directories(paths.mount_roots.back() / "CARD");
    EXPECT_TRUE(cs::config_set(*t, "importRoot", (paths.mount_roots.back() / "CARD").string()));
}

// `set_value` changes the value in memory and leaves the file for later, so no file exists right
// after it. Quitting has to write what is still pending, or a change made just before the end
// would be lost.
TEST(ConfigStore, SavesAfterTheDebounceAndFlushesOnQuit)
{
    TestApp t;
    cs::set_value(*t, "qcEnabled", true);
    EXPECT_FALSE(fs::exists(settings_file(t)));
    t->quit(0);
    EXPECT_EQ(util::Json::parse(testing_support::read_text(settings_file(t)))["qcEnabled"], true);
    EXPECT_EQ(t.shell.exit_code(), 0);
}

TEST(ConfigStore, ConfigSetIsOnDiskWhenItAnswersAndAFailedWriteFailsIt)
{
    TestApp t;
    ASSERT_TRUE(cs::config_set(*t, "qcEnabled", true));
    EXPECT_EQ(util::Json::parse(testing_support::read_text(settings_file(t)))["qcEnabled"], true);

    // A folder where the file is: nothing can be renamed over it, so the write fails, and the
    // change is not kept.
    fs::remove(settings_file(t));
    // The directory takes the exact path of the settings file, which makes the write fail for a
    // user with full permissions too.
    fs::create_directories(settings_file(t));
    auto refused = cs::config_set(*t, "iphoneEnabled", false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Couldn't save the setting: ")) << refused.error();
    // True is the default, so this shows that the refused false was taken back in memory as well.
    // Otherwise the app would run with a setting that is gone after a restart.
    EXPECT_TRUE(cs::load_config(*t)["iphoneEnabled"].get<bool>());
}

// Each step adds a source that outranks the ones before it without removing them: first `Dropbox`
// in the home, then the one under `Library/CloudStorage`, then the path in the client's
// `info.json`, and for the destination an import root on top. The steps build on each other, so
// their order matters.
TEST(ConfigStore, DestinationAndDropboxRoots)
{
    TestApp t;
    fs::create_directories(t.home / "Dropbox");
    EXPECT_EQ(cs::dropbox_root(*t), fs::canonical(t.home / "Dropbox").string());
    EXPECT_EQ(cs::destination_root(*t), cs::dropbox_root(*t));
    EXPECT_FALSE(cs::dropbox_root_confirmed(*t));

    fs::create_directories(t.home / "Library" / "CloudStorage" / "Dropbox");
    EXPECT_EQ(cs::dropbox_root(*t), fs::canonical(t.home / "Library/CloudStorage/Dropbox").string());

    fs::create_directories(t.home / "Business");
    write_text(t.home / ".dropbox" / "info.json", R"({"personal":"not an object","business":{"path":")" +
                                                      (t.home / "Business").string() +
                                                      R"("},"other":{"path":"/x"}})");
    // A malformed `personal` entry does not stop `business` from being read, and the unknown
    // `other` entry is not listed.
    EXPECT_EQ(cs::dropbox_info_paths(*t), std::vector<std::string>{(t.home / "Business").string()});
    EXPECT_EQ(cs::dropbox_root(*t), (t.home / "Business").string());

    cs::set_value(*t, "importRoot", (t.home / "Import").string());
    EXPECT_EQ(cs::destination_root(*t), (t.home / "Import").string());
    EXPECT_TRUE(cs::uses_import_root(*t));

    // With this other service id the import root is still stored but no longer used, and the
    // destination is empty instead of falling back to the Dropbox folder found above.
    cs::set_value(*t, "serviceId", "another");
    EXPECT_EQ(cs::destination_root(*t), "");
    EXPECT_TRUE(cs::dropbox_root_confirmed(*t));
    EXPECT_FALSE(cs::uses_import_root(*t));
}

TEST(ConfigStore, TheClientsAccountFileIsReadOnlyWhenItIsASmallWellFormedFile)
{
    TestApp t;
    fs::create_directories(t.home / "Dbx");
    fs::path info = t.home / ".dropbox" / "info.json";
    // Leaves the outer object open, so that each case can add its own content before the closing
    // brace.
    const std::string personal = R"({"personal":{"path":")" + (t.home / "Dbx").string() + R"("})";
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> listed;
    };
    // The last two are valid JSON holding the same account path, so only their depth or their size
    // can be the reason for an empty list. `2 << 20` spaces make 2 MiB of padding, which a parser
    // would otherwise skip.
    const Case cases[] = {
        {"well formed", personal + "}", {(t.home / "Dbx").string()}},
        {"nested past the reader's depth",
         personal + R"(,"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         {}},
        // The client writes a few lines; a file this large is not its own.
        {"larger than an account file can be", personal + std::string(2 << 20, ' ') + "}", {}},
    };
    // One app reads all the versions, so each call has to look at the file again and not answer
    // from an earlier read.
    for (const auto& c : cases) {
        write_text(info, c.content);
        EXPECT_EQ(cs::dropbox_info_paths(*t), c.listed) << c.what;
    }
}

TEST(ConfigStore, DropboxRootMatchesTheClientFolder)
{
    TestApp t;
    fs::create_directories(t.home / "Dbx");
    fs::create_directories(t.home / "Elsewhere");
    write_text(t.home / ".dropbox" / "info.json",
               R"({"personal":{"path":")" + (t.home / "Dbx").string() + R"("}})");
    // The trailing slash must not count as a difference from the client's path.
    cs::set_value(*t, "dropboxRoot", (t.home / "Dbx").string() + "/");
    EXPECT_EQ(cs::load_config(*t)["dropboxRootMatchesApp"], true);
    cs::set_value(*t, "dropboxRoot", (t.home / "Elsewhere").string());
    EXPECT_EQ(cs::load_config(*t)["dropboxRootMatchesApp"], false);
    // `set_value` skips the folder checks of `config_set`, so a missing folder can be stored. The
    // match is then null, meaning it can't be told, and not false.
    cs::set_value(*t, "dropboxRoot", (t.home / "Missing").string());
    EXPECT_TRUE(cs::load_config(*t)["dropboxRootMatchesApp"].is_null());
    EXPECT_EQ(cs::load_config(*t)["dropboxRootConfirmed"], true);
}

TEST(ApiKey, LivesInTheSecretStoreNeverInTheFile)
{
    TestApp t;
    cs::set_api_key(*t, "secret-key");
    cs::set_email(*t, "me@example.com");
    cs::flush(*t);
    EXPECT_EQ(cs::api_key(*t), "secret-key");
    // Searches the whole text, so the key would be found under whatever entry name it was written.
    EXPECT_EQ(testing_support::read_text(settings_file(t)).find("secret-key"), std::string::npos);
    cs::set_api_key(*t, "");
    EXPECT_EQ(cs::api_key(*t), "");
    // Setting an empty key erases the secret; the store holds no entry, not an empty string.
    EXPECT_FALSE(t.secrets->get("api-key")->has_value());
}

// A secret store whose secrets outlive the process, as the Secret Service's do.
class LastingStore final : public platform::SecretStore {
  public:
    // Forwards to a memory store, yet the app treats the two differently: with this class a legacy
    // key leaves the settings file, with the store of `TestApp` it stays.
    util::Result<std::optional<std::string>> get(std::string_view a) override { return m_memory->get(a); }
    util::Status set(std::string_view a, std::string_view s) override { return m_memory->set(a, s); }
    util::Status erase(std::string_view a) override { return m_memory->erase(a); }

  private:
    std::unique_ptr<platform::SecretStore> m_memory = platform::make_memory_secret_store();
};

TEST(ApiKey, MovesAKeyFromAnEarlierVersionOnceALastingStoreHoldsIt)
{
    TestApp t;
    write_text(settings_file(t), R"({"apiKey":"legacy","email":"me@example.com"})");
    LastingStore lasting;
    services::AppOptions options;
    options.paths = t->paths();
    // A second app on the same shell and paths, differing only in its secret store. The store is
    // passed in from outside, so it is declared first and outlives the app.
    services::App app(t.shell, lasting, options);
    EXPECT_EQ(cs::api_key(app), "legacy");
    cs::flush(app);
    auto file = util::Json::parse(testing_support::read_text(settings_file(t)));
    EXPECT_FALSE(file.contains("apiKey"));
    EXPECT_EQ(file["email"], "me@example.com");
    EXPECT_EQ(lasting.get("api-key")->value_or(""), "legacy");
}

TEST(ApiKey, StaysInTheFileWhileOnlyMemoryHoldsItUntilTheUserSignsInOrOut)
{
    TestApp t;
    write_text(settings_file(t), R"({"apiKey":"legacy"})");
    EXPECT_EQ(cs::api_key(*t), "legacy");
    cs::flush(*t);
    EXPECT_EQ(util::Json::parse(testing_support::read_text(settings_file(t)))["apiKey"], "legacy");

    // Signing out has to clear the file entry too, or the legacy key would be picked up again on
    // the next read.
    cs::set_api_key(*t, "");
    cs::flush(*t);
    EXPECT_FALSE(util::Json::parse(testing_support::read_text(settings_file(t))).contains("apiKey"));
    EXPECT_EQ(cs::api_key(*t), "");
}

TEST(ApiKey, AnEmptyLegacyEntryIsRemovedWithoutSigningIn)
{
    TestApp t;
    write_text(settings_file(t), R"({"apiKey":""})");
    EXPECT_EQ(cs::api_key(*t), "");
    cs::flush(*t);
    EXPECT_FALSE(util::Json::parse(testing_support::read_text(settings_file(t))).contains("apiKey"));
}

// A secret store that refuses to take anything.
class RefusingStore final : public platform::SecretStore {
  public:
    // Answers success with no value, like a store that holds nothing, so the app goes on to try
    // `set`, the call that fails.
    util::Result<std::optional<std::string>> get(std::string_view) override
    {
        return std::optional<std::string>();
    }
    util::Status set(std::string_view, std::string_view) override { return util::fail("locked"); }
    util::Status erase(std::string_view) override { return {}; }
};

TEST(ApiKey, StaysInTheFileWhenTheSecretStoreRefusesIt)
{
    TestApp t;
    write_text(settings_file(t), R"({"apiKey":"legacy"})");
    RefusingStore refusing;
    services::AppOptions options;
    options.paths = t->paths();
    services::App app(t.shell, refusing, options);
    EXPECT_EQ(cs::api_key(app), "legacy"); // still signed in for this run
    cs::flush(app);
    // The file holds the only copy that survives a restart, so the entry may go only after the
    // store has accepted the key.
    EXPECT_EQ(util::Json::parse(testing_support::read_text(settings_file(t)))["apiKey"], "legacy");
}

} // namespace
