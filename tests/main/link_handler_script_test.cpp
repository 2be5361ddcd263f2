// The script `make run` uses to register the program for palomexhq:// links, run against a
// temporary home.
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

TEST(LinkHandlerScript, RegistersTheProgramForTheSchemeInTheGivenHome)
{
    testing_support::TempDir home;
    // A space, double quotes and a dollar sign in one path: the characters that break a desktop
    // entry if the script writes the path unescaped.
    fs::path program = home / "odd \"dir\" $x" / "palomex";
    testing_support::write_text(program, "");
    util::ProcessOptions run;
    run.program = fs::path(PALOMEX_SOURCE_DIR) / "scripts" / "register-link-handler.sh";
    run.args = {program.string()};
    // Without the XDG variables the defaults under HOME apply, which are the .local/share and
    // .config folders read below.
    run.env = {{"HOME", home.path().string()},        {"XDG_DATA_HOME", std::nullopt},
               {"XDG_CONFIG_HOME", std::nullopt},     {"XDG_DATA_DIRS", std::nullopt},
               {"XDG_CURRENT_DESKTOP", std::nullopt}, {"DISPLAY", std::nullopt}};
    run.timeout = std::chrono::seconds(60);
    auto result = util::run_process(run);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->success()) << result->err;

    std::string entry =
        testing_support::read_text(home / ".local/share/applications/io.palomexhq.vezedovi-links.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/palomexhq;"), std::string::npos) << entry;
    // Inside the quoted path `"` becomes `\"` and `$` becomes `\$`. The `%u` stands outside the
    // quotes, where the desktop replaces it with the clicked link.
    EXPECT_NE(entry.find("Exec=\"" + home.path().string() + "/odd \\\"dir\\\" \\$x/palomex\" %u"),
              std::string::npos)
        << entry;
    // The entry says what the program can open. This second file is what ties the scheme to that
    // entry.
    std::string associations = testing_support::read_text(home / ".config/mimeapps.list");
    EXPECT_NE(associations.find("x-scheme-handler/palomexhq=io.palomexhq.vezedovi-links.desktop"),
              std::string::npos)
        << associations;
}

} // namespace
