/*
 * Once an import is done, passes its shoots on to whatever works on them next and reports how they
 * were routed. The in-house path builds matching entries for the server's queue and for this
 * computer's, then picks the queue; AutoEnhance is started hand-off by hand-off, a failed start
 * becoming a failed job in the list. The routing report is made in two steps: lanes are counted
 * from the shoots' folders, then posted together with the chosen routes. The app-facing steps work
 * on snapshots of the booking candidates, and failures of these calls end in logs, notifications
 * or job rows, not in a returned error.
 */
#include "services/import/hand_offs.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/import/autoenhance.hpp"
#include "services/import/lanes.hpp"
#include "services/jobs/jobs.hpp"
#include "services/service/service_call.hpp"
#include "util/file.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <fmt/core.h>

namespace fs = std::filesystem;

namespace services::import {

namespace {

bool has_visible_text(std::string_view text)
{
    // Taken as unsigned char because std::isspace is undefined for negative values, which the
    // bytes of non-ASCII UTF-8 text would be where char is signed.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

// The shoot's name: its address when it says anything, else the last name of its folder.
std::string shoot_name(const BookingCandidate& booking)
{
    if (has_visible_text(booking.address)) {
        return booking.address;
    }
    auto parts = util::path_components(booking.dropbox_folder_path);
    // A path with no last name, empty or only the root, gives an empty shoot name.
    if (parts.empty() || parts.back() == "/") {
        return {};
    }
    return util::to_valid_utf8(parts.back());
}

std::string booking_folder_path(const BookingCandidate& booking)
{
    // The source path wins when it is set. shoot_name, by contrast, takes its fallback from the
    // folder path alone.
    return booking.dropbox_source_path.empty() ? booking.dropbox_folder_path : booking.dropbox_source_path;
}

} // namespace

// Fills two parallel lists: a shoot is either in both, at the same index, or in neither. The
// caller can therefore send one list and fall back to the other without losing or adding a shoot.
InHouseEntries in_house_entries(const std::vector<BookingCandidate>& candidates, const HandOffPlace& place,
                                bool edit_first, const std::map<std::string, routes::Routes>& selected_routes,
                                const std::vector<std::string>& imported_bookings,
                                const std::string& queued_at)
{
    std::vector<BookingCandidate> imported;
    for (const auto& c : candidates) {
        // Walking the candidates rather than the ids means that an id listed twice still gives one
        // entry, and an id with no candidate gives none.
        if (std::find(imported_bookings.begin(), imported_bookings.end(), c.id) != imported_bookings.end()) {
            imported.push_back(c);
        }
    }
    // Earliest start first, with equal starts left in candidate order: starts of 900, 300 and 900
    // come out as 300, the first 900, the second 900.
    std::stable_sort(imported.begin(), imported.end(),
                     [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
    InHouseEntries entries;
    std::int16_t priority = edit_first ? 1 : 0;
    for (const auto& booking : imported) {
        auto here = routes::here_categories(routes_for(selected_routes, booking.id));
        if (here.empty()) {
            continue;
        }
        auto folders = shoot_folders_of(booking, place.destination_root, place.import_root);
        // Skips the service's entry too, although that one uses no local folder, so that the two
        // lists stay matched.
        if (!folders) {
            continue;
        }
        std::vector<std::string> categories;
        for (Category c : here) {
            categories.emplace_back(category_name(c));
        }
        std::string name = shoot_name(booking);
        std::string collection = name;
        // Only the collection loses its slashes; the shoot keeps them. "Unit 3/4" gives the
        // collection "Unit 3 4" and the shoot "Unit 3/4".
        std::replace(collection.begin(), collection.end(), '/', ' ');

        photo_qc::InHouseJob local;
        local.raw_folder = util::path_text(folders->raw);
        local.collection = collection;
        local.shoot = name;
        local.queued_at = queued_at;
        local.priority = priority;
        local.booking_id = booking.id;
        local.categories = categories;
        entries.local.push_back(std::move(local));

        std::string raw_path = booking_folder_path(booking);
        // Avoids a doubled slash before "RAW": "/Shoots/Elm//" becomes "/Shoots/Elm/RAW". A path
        // of slashes alone shrinks to an empty string, which ends the loop.
        while (raw_path.ends_with('/')) {
            raw_path.pop_back();
        }
        photo_qc::InHouseEnqueueItem item;
        item.raw_path = raw_path + "/RAW";
        item.collection = collection;
        item.shoot = name;
        item.categories = categories;
        item.booking_id = booking.id;
        item.priority = priority;
        entries.service.push_back(std::move(item));
    }
    return entries;
}

void hand_off_in_house(App& app, const HandOffPlace& place, bool edit_first,
                       const std::map<std::string, routes::Routes>& selected_routes,
                       const std::vector<std::string>& imported_bookings)
{
    auto candidates = app.app_state().booking_candidates.snapshot();
    auto entries = in_house_entries(candidates, place, edit_first, selected_routes, imported_bookings,
                                    util::now_rfc3339_local());
    if (entries.local.empty()) {
        return;
    }
    // With an import root the server is never asked: the shoots join this computer's queue if both
    // settings are on, and otherwise are not queued at all.
    if (place.import_root) {
        if (config_store::qc_enabled(app) && config_store::flag_default_on(app, "lrEditorEnabled")) {
            photo_qc::queue_in_house_jobs(app, entries.local);
        }
        return;
    }
    // Three outcomes: an error when the call failed, false when the server answered without taking
    // the shoots, true when it took them. Only true ends the hand-off here; the other two go on to
    // the local queue.
    auto taken = photo_qc::enqueue_in_house_job(app, entries.service);
    if (taken && *taken) {
        // The job list shows the service's queue as last fetched; fetched again, it holds the
        // shoots just handed over, and the page hears of them.
        (void)photo_qc::check_in_house_queue(app);
        return;
    }
    if (taken) {
        util::log("in-house", "this server has no in-house queue yet; keeping the shoot on this computer");
    } else {
        // Only a failed call is shown to the user; a server that did not take the shoots is just
        // logged.
        util::log("in-house", "could not hand the shoot to the server: {}", taken.error().sentence());
        platform::show_notification(
            "Shoot not queued for editing",
            fmt::format("Palomex could not reach the server, so this shoot is waiting on this computer. {}",
                        taken.error().sentence()));
    }
    photo_qc::queue_in_house_jobs(app, entries.local);
}

// Each hand-off stands alone, so one that fails does not stop those after it. The job id is
// derived from the booking id, which is how a later successful start finds the row an earlier
// failure left.
void trigger_autoenhance(App& app, const HandOffPlace& place,
                         const std::vector<AutoEnhanceHandOff>& hand_offs)
{
    auto candidates = app.app_state().booking_candidates.snapshot();
    for (const auto& hand_off : hand_offs) {
        const std::string job_id = jobs::autoenhance_job_id(hand_off.booking_id);
        auto started = autoenhance::trigger_autoenhance(app, hand_off.booking_id, hand_off.files);
        if (started) {
            // A shoot imported again once the service could take it no longer shows the old failure.
            auto stored = app.jobs_state().stored.snapshot();
            if (std::any_of(stored.begin(), stored.end(),
                            [&job_id](const Job& j) { return j.id == job_id; })) {
                jobs::remove_job(app, job_id);
            }
            continue;
        }
        util::log("import", "AutoEnhance did not start for {}: {}", hand_off.booking_id, started.error());
        platform::show_notification("AutoEnhance didn't start", started.error());
        // The shoot's row shows the failure and why, instead of waiting on AutoEnhance for ever.
        auto booking = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const BookingCandidate& c) { return c.id == hand_off.booking_id; });
        // A booking no longer among the candidates is shown by its id, and its job gets no folder.
        std::string shoot = booking != candidates.end() ? booking->address : hand_off.booking_id;
        std::optional<std::string> folder;
        if (booking != candidates.end()) {
            if (auto folders = shoot_folders_of(*booking, place.destination_root, place.import_root)) {
                folder = util::path_text(folders->raw);
            }
        }
        // The job has to be added first, since the folder and the failure are then attached to it
        // by id.
        jobs::add_job(app, job_id, shoot, JobKind::editing, hand_off.booking_id);
        jobs::update_job(app, job_id, [&folder](Job& job) { job.folder = folder; });
        jobs::finish_job(app, job_id, std::nullopt,
                         fmt::format("AutoEnhance didn't start: {}", started.error()));
    }
}

// A shoot is left out when it has no route, no candidate, no resolved folders or no count, so a
// missing id means "not counted", not zero files.
std::map<std::string, Lanes> routed_lanes(App& app, const HandOffPlace& place,
                                          const std::map<std::string, routes::Routes>& selected_routes)
{
    std::map<std::string, Lanes> counts;
    for (const auto& booking : app.app_state().booking_candidates.snapshot()) {
        if (!selected_routes.contains(booking.id)) {
            continue;
        }
        auto folders = shoot_folders_of(booking, place.destination_root, place.import_root);
        if (!folders) {
            continue;
        }
        if (auto lanes = lanes::count_lanes(folders->raw, folders->clips)) {
            counts[booking.id] = *lanes;
        }
    }
    return counts;
}

std::string routes_report_body(const std::map<std::string, routes::Routes>& selected_routes,
                               const std::map<std::string, Lanes>& lanes)
{
    // A value whose objects keep their keys sorted.
    routes::Value body = routes::Value::object();
    // Created before the loop so that the key is present, as an empty object, even when no lanes
    // were counted. Counts and routes are filled separately: with routes for A and B but lanes for
    // A alone, B appears under "routes" only.
    body["counts"] = routes::Value::object();
    for (const auto& [id, l] : lanes) {
        body["counts"][id] = {
            {"aerial", l.aerial}, {"clip", l.clip}, {"exterior", l.exterior}, {"interior", l.interior}};
    }
    body["routes"] = routes::Value::object();
    for (const auto& [id, r] : selected_routes) {
        body["routes"][id] = routes::routes_to_value(r);
    }
    // Compact output with non-ASCII text left as it is. Invalid UTF-8 is replaced, where the
    // default handler would throw.
    return body.dump(-1, ' ', false, routes::Value::error_handler_t::replace);
}

void post_routes(App& app, const std::string& api_key,
                 const std::map<std::string, routes::Routes>& selected_routes,
                 const std::map<std::string, Lanes>& lanes)
{
    // Lane counts alone are not worth a request: without a key or any route, nothing is sent.
    if (api_key.empty() || selected_routes.empty()) {
        return;
    }
    service::Call call;
    call.method = "POST";
    call.path = "/api/desktop/routes";
    call.body = util::Json::parse(routes_report_body(selected_routes, lanes));
    call.timeout = k_routes_timeout;
    call.api_key = api_key;
    auto reply = service::send(app, call);
    // No reply at all and a reply with a failing status are logged apart. Neither reaches the
    // caller, so the import carries on without its routing recorded.
    if (!reply) {
        util::log("routes", "could not record this import's routing: {}",
                  util::http::log_text(reply.error()));
    } else if (!service::is_success(reply->status)) {
        util::log("routes", "the web app did not record this import's routing: {} {}", reply->status,
                  util::http::reason_phrase(reply->status));
    }
}

} // namespace services::import
