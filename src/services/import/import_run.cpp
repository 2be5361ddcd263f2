/*
 * Runs one import from start to end on the calling thread: it settles where the shoots go, stops
 * early when a setting is missing, copies with Dropbox paused, waits for the upload, ejects the
 * cards and hands the shoots on. The destination is chosen once, before the checks, and the copy
 * and the later steps that need a folder all use that choice. One summary is filled in along the
 * way and sent again at each stage. Failures up to the copy end the run with a "scan:error" event,
 * while later ones leave it going on to "import:settled".
 */
#include "services/import/import_run.hpp"

#include "services/account/team_settings.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/dropbox/dropbox.hpp"
#include "services/import/autoenhance.hpp"
#include "services/import/copy_phase.hpp"
#include "services/import/hand_offs.hpp"
#include "services/import/upload_wait.hpp"
#include "services/jobs/jobs.hpp"
#include "services/scan/volumes.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <set>

namespace fs = std::filesystem;

namespace services::import {

namespace {

// Sent with the summary when the upload wait is over, before the eject and the hand-offs.
constexpr const char* k_upload_waited_event = "dropbox:waited";

// Holds one place in the count of running imports; the only run at a time.
class RunningImport {
  public:
    // fetch_add answers the count before the addition, so only the run that finds 0 is first. A
    // refused second run finds 1, and its destructor takes back just its own place, leaving the
    // count at 1 for the run still going.
    RunningImport() : m_first(imports_running().fetch_add(1) == 0) {}
    ~RunningImport() { imports_running().fetch_sub(1); }
    RunningImport(const RunningImport&) = delete;
    RunningImport& operator=(const RunningImport&) = delete;
    bool first() const { return m_first; }

  private:
    bool m_first;
};

// The event is how such a failure is told: after it the run returns success, because a failed
// status is kept for an import refused while another runs.
void scan_error(App& app, const std::string& message)
{
    app.emit("scan:error", util::Json{{"message", message}});
}

// Per booking, its distinct top-level editor ids in ascending order.
std::vector<std::string> named_editors(const std::vector<std::string>& ids,
                                       const std::map<std::string, routes::Routes>& selected)
{
    std::vector<std::string> editors;
    // The set drops repeats only within one shoot. Two shoots that both go to editor A give A
    // twice, which costs check_editors a second lookup and changes nothing else.
    for (const auto& id : ids) {
        std::set<std::string> own;
        auto r = routes_for(selected, id);
        for (Category c : k_categories) {
            if (r[c].kind == routes::Route::Kind::editor) {
                own.insert(r[c].editor_id);
            }
        }
        editors.insert(editors.end(), own.begin(), own.end());
    }
    return editors;
}

// Holds the whole team's editors, not just the picked ones, and stays empty when no shoot goes to
// an editor.
struct Checked {
    std::vector<team_settings::Editor> editors;
};

// Stops the import before anything is copied if a picked editor is gone or has no folder to
// receive the work. With no editor picked the settings are not fetched, so such an import doesn't
// depend on that request.
util::Result<Checked> check_editors(App& app, const std::vector<std::string>& editor_ids)
{
    Checked checked;
    if (editor_ids.empty()) {
        return checked;
    }
    auto settings = team_settings::fetch_team_settings(app, config_store::api_key(app));
    if (!settings) {
        return util::fail(
            fmt::format("Couldn't load your editors from Palomex: {}", settings.error().sentence()));
    }
    // The outer result covers a failed fetch; the inner one is an answer that came back without
    // team settings, which needs a different sentence.
    if (!*settings) {
        return util::fail(
            "This version of Palomex can't tell the app where your editors' folders are. Update the "
            "web app, or edit these shoots here.");
    }
    checked.editors = (*settings)->editors;
    for (const auto& id : editor_ids) {
        auto editor = std::find_if(checked.editors.begin(), checked.editors.end(),
                                   [&](const auto& e) { return e.id == id; });
        // The end test comes first because the second half reads through the iterator. The first
        // editor that fails ends the check, so the message speaks of one even when several have no
        // folder.
        if (editor == checked.editors.end() || editor->send_path.empty()) {
            std::string who =
                editor == checked.editors.end() ? "One of the editors you picked" : editor->name;
            return util::fail(fmt::format(
                "{} has no send folder set. Open Palomex's settings and choose where their work goes.", who));
        }
    }
    return checked;
}

void eject_sources(App& app, const std::optional<std::vector<std::string>>& sources, ImportSummary& summary)
{
    if (!sources || !config_store::eject_after_import(app)) {
        return;
    }
    for (const auto& source : *sources) {
        auto ejected = volumes::eject_card(app, source);
        if (ejected) {
            ++summary.ejected_count;
            continue;
        }
        util::log("import", "couldn't eject {}: {}", source, ejected.error());
        // A phone is unplugged, not ejected; a card left mounted is told, so it is not pulled out.
        if (!source.starts_with("iphone:")) {
            // Only the last part of the path is shown, so "/Volumes/CARD" is told as "CARD".
            std::string name = util::to_valid_utf8(fs::path(source).filename().native());
            summary.eject_failures.push_back(fmt::format("{} wasn't ejected: {}", name, ejected.error()));
        }
    }
}

} // namespace

util::Status import_start_body(App& app, ImportArgs args)
{
    // Held until the function returns, so the upload wait and the hand-offs also count as a
    // running import.
    RunningImport running;
    // Two imports at once would write the same shoot folders and records, and one would let
    // Dropbox go while the other still copies.
    if (!running.first()) {
        return util::fail(k_import_running);
    }
    // A shoot picked twice is imported once.
    std::vector<std::string> ids;
    // The search through the list keeps the order of picking, which a set would lose: B, A, B
    // becomes B, A.
    for (const auto& id : args.selected_ids) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }
    std::map<std::string, routes::Routes> selected;
    for (const auto& id : ids) {
        if (auto it = args.routes.find(id); it != args.routes.end()) {
            selected.emplace(id, it->second);
        }
    }

    std::vector<std::string> enhanced;
    for (const auto& id : ids) {
        if (!routes::autoenhance_categories(routes_for(selected, id)).empty()) {
            enhanced.push_back(id);
        }
    }
    // One auto-enhanced shoot sends the whole import to the Dropbox folder, even when an import
    // root is set: with three shoots of which one is enhanced, all three land there.
    HandOffPlace place;
    if (!enhanced.empty()) {
        place.destination_root = config_store::dropbox_root(app);
        place.import_root = false;
    } else {
        place.destination_root = config_store::destination_root(app);
        place.import_root = config_store::uses_import_root(app);
    }

    // Applies whichever destination was chosen, so an import into the import root stops here too.
    if (!config_store::dropbox_root_confirmed(app)) {
        scan_error(app, "Confirm your Dropbox folder in Preferences before importing.");
        return {};
    }
    if (place.destination_root.empty()) {
        scan_error(app, "Output folder not configured.");
        return {};
    }
    // Left until the local settings have passed, so that a missing folder is told without fetching
    // anything.
    auto checked = check_editors(app, named_editors(ids, selected));
    if (!checked) {
        scan_error(app, checked.error());
        return {};
    }
    std::map<std::string, std::string> send_folders;
    std::string dropbox_root = config_store::dropbox_root(app);
    // Send folders lie under the Dropbox root even when the copies go to the import root. Editors
    // without a send path get no entry; check_editors has made sure no picked editor is among
    // them.
    for (const auto& editor : checked->editors) {
        if (!editor.send_path.empty()) {
            send_folders[editor.id] =
                util::to_valid_utf8(util::join_under_root(dropbox_root, editor.send_path));
        }
    }
    // Placed after the last check that can end the run, so a refused import reserves nothing.
    if (!enhanced.empty()) {
        autoenhance::reserve_autoenhance(app, enhanced);
    }

    CopyRequest request;
    request.misc_cluster_ids = args.misc_cluster_ids;
    request.selected_ids = ids;
    request.destination_root = place.destination_root;
    request.selected_routes = selected;
    request.editors = checked->editors;
    request.editor_send_folders = send_folders;
    request.dropbox_root = dropbox_root;
    request.import_root = place.import_root;
    // Declared outside the block because the result must outlive the pause; it holds a failure
    // until run_import answers.
    util::Result<CopyResult> copied = util::fail("the copy did not run");
    {
        // Resumed when the copy ends, however it ends.
        dropbox::PauseScope paused(app);
        copied = run_import(app, request);
    }
    if (!copied) {
        // The jobs and the event get the same reason. The run ends here without an eject, so the
        // cards stay mounted.
        jobs::fail_running_imports(app, copied.error());
        scan_error(app, copied.error());
        return {};
    }
    CopyResult& result = *copied;
    result.summary.upload_wait = !place.import_root;
    emit_import_summary(app, "import:complete", result.summary);

    if (result.summary.upload_wait) {
        result.summary.upload_confirmed = wait_for_upload(app, result.upload_list);
        // With an empty upload list nothing can be left unsynced, so no reason is set.
        if (!result.summary.upload_confirmed && !result.upload_list.empty()) {
            bool dropbox_running = !dropbox::find_clients(dropbox::places(app).install_dir).empty();
            result.summary.not_synced = dropbox_running ? ImportSummary::NotSynced::not_syncing
                                                        : ImportSummary::NotSynced::not_running;
        }
        // The summary stops saying it waits as soon as the wait is over, not only once the
        // hand-offs after it are done.
        result.summary.upload_wait = false;
        emit_import_summary(app, k_upload_waited_event, result.summary);
    }
    eject_sources(app, args.source_volumes, result.summary);

    hand_off_in_house(app, place, args.edit_first, selected, result.imported_bookings);
    trigger_autoenhance(app, place, result.autoenhance);
    // Counted only now because the numbers come from what the copy left on disk.
    auto lanes = routed_lanes(app, place, selected);
    post_routes(app, config_store::api_key(app), selected, lanes);

    // Sent last so that it carries the eject count and failures, which were not known at the
    // earlier events.
    emit_import_summary(app, "import:settled", result.summary);
    return {};
}

} // namespace services::import
