#include "main/dispatcher.hpp"

#include <gtest/gtest.h>
#include <map>
#include <string>

using commands::Mode;

namespace {

// The user interface's whole command table: every name the page may call, with where it runs.
// A command that waits for a child program is a task, so that no child holds up the others, and
// so is one that reads the shared folders (the job list reads each shoot's routing record).
const std::map<std::string, Mode> k_table = {
    {"quit_app", Mode::spot},
    {"config_get", Mode::spot},
    {"config_set", Mode::spot},
    {"update_status", Mode::spot},
    {"update_restart", Mode::spot},
    {"app_location", Mode::spot},
    {"app_move_to_applications", Mode::spot},
    {"app_uninstall", Mode::spot},
    {"set_autostart", Mode::spot},
    {"autostart_enabled", Mode::spot},
    {"auth_login", Mode::task},
    {"auth_session", Mode::spot},
    {"auth_logout", Mode::spot},
    {"auth_browser_start", Mode::task},
    {"shoots_list", Mode::task},
    {"editing_options", Mode::task},
    {"scan_start", Mode::task},
    {"list_volumes", Mode::task},
    {"eject_volume", Mode::task},
    {"files_skip", Mode::spot},
    {"files_reassign", Mode::spot},
    {"files_set_category", Mode::spot},
    {"cluster_assign", Mode::spot},
    {"booking_reassign", Mode::spot},
    {"scan_cancel", Mode::spot},
    {"shoot_create", Mode::task},
    {"shoot_thumbs", Mode::task},
    {"thumb_prefetch", Mode::task},
    {"thumb_get", Mode::task},
    {"import_start", Mode::task},
    {"import_cancel", Mode::spot},
    {"shoot_lanes", Mode::task},
    {"show_window", Mode::spot},
    {"hide_window", Mode::spot},
    {"hide_window_now", Mode::spot},
    {"set_dialog_open", Mode::spot},
    {"jobs_list", Mode::task},
    {"jobs_retry", Mode::task},
    {"jobs_open_log", Mode::task},
    {"jobs_show_in_finder", Mode::task},
    {"jobs_view_collection", Mode::task},
    // Where no Lightroom shows a collection, the page shows its pictures.
    {"collection_pictures", Mode::task},
    {"collection_picture", Mode::task},
    {"automation_enable", Mode::task},
    {"automation_disable", Mode::task},
    {"automation_holder", Mode::task},
    {"lr_plugin_status", Mode::task},
    {"lr_plugin_install", Mode::task},
    {"lr_restart", Mode::task},
    {"lr_reveal_copy", Mode::spot},
    {"lr_open_download", Mode::spot},
    {"qc_status", Mode::task},
    {"qc_run_folder", Mode::task},
    {"qc_export_shoot", Mode::task},
    {"qc_deliver_shoot", Mode::task},
    {"autoenhance_reserve", Mode::task},
    {"autoenhance_trigger", Mode::task},
};

TEST(CommandTable, HoldsFiftySevenNamesOfWhichThirtyTwoAreTasks)
{
    ASSERT_EQ(k_table.size(), 57u);
    int tasks = 0;
    for (const auto& [name, mode] : k_table) {
        tasks += mode == Mode::task ? 1 : 0;
        EXPECT_GE(name.size(), 8u) << name;
        EXPECT_LE(name.size(), 24u) << name;
    }
    EXPECT_EQ(tasks, 32);
}

TEST(CommandTable, EveryRegisteredCommandIsInTheTableWithItsMode)
{
    auto registry = startup::build_registry();
    auto names = registry.names();
    EXPECT_FALSE(names.empty());
    for (const auto& [name, mode] : names) {
        // The shell's folder dialog is reached by name too, beside the commands.
        if (name == "select_folder") {
            EXPECT_EQ(mode, Mode::task);
            continue;
        }
        auto it = k_table.find(name);
        ASSERT_NE(it, k_table.end()) << name << " is not a command of the user interface";
        EXPECT_EQ(it->second, mode) << name << " runs in the wrong mode";
    }
}

} // namespace
