/*
 * Writes the record beside a shoot's RAW photos that tells each photo's category and each
 * category's route. It reads the record already there, merges the new import into it and swaps the
 * file in by a rename, with one lock held throughout. A record that is there but can't be read is
 * first moved aside, so its content is kept. Failures are logged and shown as a notification; the
 * caller gets no result.
 */
#include "services/import/routing_record.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <date/tz.h>
#include <fmt/core.h>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::routes {

namespace {

// Two imports of the same shoot may overlap; their read-merge-write sequences take turns.
std::mutex g_record_writes;

bool has_non_blank(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
}

// A photo missing from the table counts as interior. The lookup goes by full path, whereas the
// record itself is keyed by file name.
Category file_category(const std::map<std::string, Category>& table, const ScannedPhoto& file)
{
    auto it = table.find(file.path);
    return it == table.end() ? Category::interior : it->second;
}

// Without colons or spaces, so it fits in a file name: 14:07:09 ends the stamp in 140709. The
// floor to whole seconds matters because %S would otherwise print the milliseconds as well.
std::string local_stamp(std::int64_t now_ms)
{
    auto instant = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now_ms));
    auto local = date::make_zoned(util::local_zone(), instant);
    return date::format("%Y%m%d-%H%M%S", date::floor<std::chrono::seconds>(local.get_local_time()));
}

void report_failure(const std::string& shoot, const std::string& why)
{
    util::log("import", "{}: could not record the routing beside the RAWs: {}", shoot, why);
    platform::show_notification("Routing not recorded", fmt::format("{}: {}", shoot, why));
}

// The unreadable record moved to a name of its own beside it; fails when it stays in the way.
util::Status keep_unreadable_record(const fs::path& record, std::int64_t now_ms)
{
    fs::path aside = record;
    aside += ".bad-" + local_stamp(now_ms);
    std::error_code ec;
    // Tries the plain stamp, then "-2", "-3" and so on, because a rename onto a taken name would
    // replace a record kept earlier in the same second.
    for (int n = 2; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n) {
        aside = record;
        aside += fmt::format(".bad-{}-{}", local_stamp(now_ms), n);
    }
    fs::rename(record, aside, ec);
    if (ec) {
        return util::fail(
            fmt::format("could not keep the unreadable {} aside: {}", k_routing_record_name, ec.message()));
    }
    return {};
}

// Writes the text through a fresh temporary file beside the record (never one planted there,
// never through a link) and renames it over the record; fails with the sentence to report.
util::Status replace_record(const fs::path& path, const std::string& text)
{
    auto temp = util::create_temp_beside(path, util::RecordAccess::as_umask_allows);
    if (!temp) {
        return util::fail(fmt::format("could not write {}: {}", k_routing_record_name, temp.error()));
    }
    // The content is synced before the rename gives it the record's name. After a failed write the
    // && skips fsync, which could otherwise change the errno read below.
    bool written = util::write_all(temp->fd.get(), text) && ::fsync(temp->fd.get()) == 0;
    std::string why = written ? std::string() : std::strerror(errno);
    // release() gives up the descriptor, so it is closed only once. A failed close counts as a
    // failed write, since some write errors show up only then, but an earlier reason is kept.
    if (::close(temp->fd.release()) != 0 && written) {
        written = false;
        why = std::strerror(errno);
    }
    if (!written) {
        ::unlink(temp->path.c_str());
        return util::fail(fmt::format("could not write {}: {}", k_routing_record_name, why));
    }
    // Readers see the previous record or the new one, never a part of either.
    if (std::rename(temp->path.c_str(), path.c_str()) != 0) {
        // Saved before the unlink, which may set errno itself.
        why = std::strerror(errno);
        ::unlink(temp->path.c_str());
        return util::fail(fmt::format("could not replace {}: {}", k_routing_record_name, why));
    }
    return {};
}

} // namespace

// A blank address falls back to the last part of the folder path, so "/Shoots/Elm 5" gives "Elm
// 5". The result is empty when that part names no folder.
std::string record_shoot_name(const BookingCandidate& booking)
{
    if (has_non_blank(booking.address)) {
        return booking.address;
    }
    auto parts = util::path_components(booking.dropbox_folder_path);
    if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..") {
        return {};
    }
    return parts.back();
}

// The routes and editor names of this import replace the old ones, while its photos are added to
// those already listed, so a second import into a shoot doesn't forget the first one's.
RoutesManifest merge_routing_record(std::optional<RoutesManifest> previous, const RoutingRecordInput& input,
                                    std::string imported_at)
{
    RoutesManifest record = previous ? std::move(*previous) : RoutesManifest{};
    record.version = 1;
    record.shoot = record_shoot_name(input.booking);
    // Same name with slashes turned into spaces: "12/14 Main St" becomes "12 14 Main St".
    record.collection = record.shoot;
    std::replace(record.collection.begin(), record.collection.end(), '/', ' ');
    record.booking_id = input.booking.id;
    record.imported_at = std::move(imported_at);
    // An import without a shoot category leaves the earlier one standing.
    if (!input.shoot_category.empty()) {
        record.shoot_category = input.shoot_category;
    }
    record.routes = input.routes;
    record.editor_names.clear();
    for (const auto& editor : input.editors) {
        record.editor_names[editor.id] = editor.name;
    }
    // One flag per category, indexed by the enum's value, so those values must stay within 0 to 2.
    std::array<bool, 3> received{};
    for (const auto& file : input.files) {
        if (file.is_video) {
            continue;
        }
        Category c = file_category(input.categories, file);
        // A photo whose name is already listed takes the category of this import.
        record.categories[file.name] = std::string(category_name(c));
        received[static_cast<std::size_t>(c)] = true;
    }
    // New photos reopen a category that isn't edited here: aerial photos routed to an editor
    // remove both "aerial" and "aerial+here" from done. A category that received no photo, or is
    // edited here, keeps its marks.
    for (Category c : k_categories) {
        if (received[static_cast<std::size_t>(c)] && input.routes[c].kind != Route::Kind::here) {
            record.done.erase(std::string(category_name(c)));
            record.done.erase(fmt::format("{}+here", category_name(c)));
        }
    }
    return record;
}

void write_routing_record(App& app, const RoutingRecordInput& input)
{
    // Taken before the read and kept past the write: two imports starting from the same old record
    // would otherwise each add only their own photos, and the later write would drop the other's.
    std::lock_guard lock(g_record_writes);
    std::string shoot = record_shoot_name(input.booking);
    fs::path path = input.raw_folder / k_routing_record_name;
    std::int64_t now_ms = app.clock().now_ms();
    auto previous = read_routing_record(input.raw_folder);
    std::error_code ec;
    // No record at all is the normal first import. symlink_status doesn't follow links, so a link
    // to nothing also counts as something in the way.
    if (!previous && fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
        // If the old record can't be moved, nothing is written, because the rename at the end
        // would destroy it.
        if (auto kept = keep_unreadable_record(path, now_ms); !kept) {
            report_failure(shoot, kept.error());
            return;
        }
        util::log("import", "{}: the routing record beside the RAWs could not be read; it was kept aside",
                  shoot);
        platform::show_notification("Routing record kept aside",
                                    fmt::format("{}: the old routing record couldn't be read, so it was kept "
                                                "beside the new one",
                                                shoot));
    }
    auto instant = std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));
    RoutesManifest record =
        merge_routing_record(std::move(previous), input, util::format_rfc3339_local(instant));
    fs::create_directories(input.raw_folder, ec);
    if (ec) {
        report_failure(shoot, util::folder_failure(input.raw_folder, ec));
        return;
    }
    if (auto replaced = replace_record(path, routing_record_text(record)); !replaced) {
        report_failure(shoot, replaced.error());
    }
}

} // namespace services::routes
