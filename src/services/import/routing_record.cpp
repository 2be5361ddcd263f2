#include "services/import/routing_record.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/import/partial_copies.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/open_folder.hpp"
#include "util/own_temp.hpp"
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
#include <sys/stat.h>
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

Category file_category(const std::map<std::string, Category>& table, const ScannedPhoto& file)
{
    auto it = table.find(file.path);
    return it == table.end() ? Category::interior : it->second;
}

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
util::Status keep_unreadable_record(const util::OpenFolder& raw, std::int64_t now_ms)
{
    const std::string stamp = local_stamp(now_ms);
    int error = EEXIST;
    for (int n = 1; error == EEXIST && n < 1000; ++n) {
        std::string aside = n == 1 ? fmt::format("{}.bad-{}", k_routing_record_name, stamp)
                                   : fmt::format("{}.bad-{}-{}", k_routing_record_name, stamp, n);
        error = raw.publish_without_replacing(k_routing_record_name, aside);
    }
    if (error != 0) {
        return util::fail(fmt::format("could not keep the unreadable {} aside: {}", k_routing_record_name,
                                      std::strerror(error)));
    }
    return {};
}

// Writes the text through a fresh temporary file of this process in the RAW folder (never one
// planted there, never through a link) and renames it over the record, while the folder stands
// where it was; fails with the sentence to report.
util::Status replace_record(const util::OpenFolder& raw, const std::string& text)
{
    auto moved = [] {
        return util::fail(
            fmt::format("could not write {}: {}", k_routing_record_name, util::OpenFolder::k_moved_text));
    };
    if (!raw.in_place()) {
        return moved();
    }
    auto temp = raw.create_temp(util::own_temp_sibling(std::string(k_routing_record_name)).native(),
                                util::RecordAccess::as_umask_allows);
    if (!temp) {
        return util::fail(fmt::format("could not write {}: {}", k_routing_record_name, temp.error()));
    }
    bool written = util::write_all(temp->fd.get(), text) && ::fsync(temp->fd.get()) == 0;
    std::string why = written ? std::string() : std::strerror(errno);
    if (::close(temp->fd.release()) != 0 && written) {
        written = false;
        why = std::strerror(errno);
    }
    if (!written) {
        (void)raw.remove(temp->name);
        return util::fail(fmt::format("could not write {}: {}", k_routing_record_name, why));
    }
    // Readers see the previous record or the new one, never a part of either.
    if (int error = raw.rename_over(temp->name, k_routing_record_name); error != 0) {
        (void)raw.remove(temp->name);
        return util::fail(
            fmt::format("could not replace {}: {}", k_routing_record_name, std::strerror(error)));
    }
    // Written as the folder moved away: it is not where the shoot's record belongs.
    if (!raw.in_place()) {
        (void)raw.remove(k_routing_record_name);
        return moved();
    }
    return {};
}

} // namespace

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

RoutesManifest merge_routing_record(std::optional<RoutesManifest> previous, const RoutingRecordInput& input,
                                    std::string imported_at)
{
    RoutesManifest record = previous ? std::move(*previous) : RoutesManifest{};
    record.version = 1;
    record.shoot = record_shoot_name(input.booking);
    record.collection = record.shoot;
    std::replace(record.collection.begin(), record.collection.end(), '/', ' ');
    record.booking_id = input.booking.id;
    record.imported_at = std::move(imported_at);
    if (!input.shoot_category.empty()) {
        record.shoot_category = input.shoot_category;
    }
    record.routes = input.routes;
    record.editor_names.clear();
    for (const auto& editor : input.editors) {
        record.editor_names[editor.id] = editor.name;
    }
    std::array<bool, 3> received{};
    for (const auto& file : input.files) {
        if (file.is_video) {
            continue;
        }
        Category c = file_category(input.categories, file);
        record.categories[file.name] = std::string(category_name(c));
        received[static_cast<std::size_t>(c)] = true;
    }
    for (Category c : k_categories) {
        if (received[static_cast<std::size_t>(c)] && input.routes[c].kind != Route::Kind::here) {
            record.done.erase(std::string(category_name(c)));
            record.done.erase(fmt::format("{}+here", category_name(c)));
        }
    }
    return record;
}

void write_routing_record(App& app, const RoutingRecordInput& input, const util::OpenFolder& raw)
{
    std::lock_guard lock(g_record_writes);
    std::string shoot = record_shoot_name(input.booking);
    std::int64_t now_ms = app.clock().now_ms();
    auto previous = read_routing_record(raw);
    struct stat there {};
    if (!previous && (raw.stat_entry(k_routing_record_name, there) || errno != ENOENT)) {
        if (auto kept = keep_unreadable_record(raw, now_ms); !kept) {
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
    if (auto replaced = replace_record(raw, routing_record_text(record)); !replaced) {
        report_failure(shoot, replaced.error());
    }
}

void write_routing_record(App& app, const RoutingRecordInput& input)
{
    std::error_code ec;
    fs::create_directories(input.raw_folder, ec);
    if (ec) {
        report_failure(record_shoot_name(input.booking), util::folder_failure(input.raw_folder, ec));
        return;
    }
    auto raw = util::OpenFolder::open(input.raw_folder, import::import_temp_files(app));
    if (!raw) {
        report_failure(record_shoot_name(input.booking),
                       fmt::format("could not write {}: {}", k_routing_record_name, raw.error()));
        return;
    }
    write_routing_record(app, input, *raw);
}

} // namespace services::routes
