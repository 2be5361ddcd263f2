/*
 * Builds the small scan result that tests start from, and turns the tables of AppState into
 * ordered maps that are easy to compare. hold_sample_scan fills the bookings, scanned files and
 * groups with their locks held together, then replaces the categories. The readers each work on a
 * snapshot of one table, and two of them shorten paths back to the names that sample_path was
 * given.
 */
#include "support/held_scan.hpp"

namespace testing_support {

namespace {

constexpr std::int64_t k_start_ms = 1'714'572'202'000;

services::ScannedPhoto sample(const std::string& name, int minute)
{
    services::ScannedPhoto photo;
    photo.path = sample_path(name);
    photo.name = name + ".CR2";
    // The minute moves both time and place: 60 is one hour after the start, at latitude 40.7728.
    photo.captured_ms = k_start_ms + minute * 60'000;
    photo.gps = services::GeoPoint{40.7128 + minute * 0.001, -74.006};
    return photo;
}

std::string name_of(const std::string& path)
{
    // For "/media/CARD/DCIM/a1.CR2" the name starts at 17 and runs to the dot at 19, giving "a1".
    // Without a slash, rfind returns npos and adding 1 wraps to 0, so a bare file name works too.
    auto start = path.rfind('/') + 1;
    return path.substr(start, path.rfind('.') - start);
}

} // namespace

std::string sample_path(const std::string& name)
{
    return "/media/CARD/DCIM/" + name + ".CR2";
}

void hold_sample_scan(services::AppState& state)
{
    auto a1 = sample("a1", 0), a2 = sample("a2", 1), a3 = sample("a3", 2), b1 = sample("b1", 60);
    auto u1 = sample("u1", 200), u2 = sample("u2", 201), u3 = sample("u3", 400);
    auto [bookings, scanned, groups] =
        util::lock_in_order(state.booking_files, state.scanned_files, state.unmatched_clusters);
    bookings = {{"bk-A", {a1, a2}}, {"bk-A2", {a3}}, {"bk-B", {b1}}, {"bk-C", {}}};
    // The unmatched files stand here twice, and the groups below refer to the later entries: 6 and
    // 7 are u1 and u2 again, apart from 3 and 4. An index used in a group needs its entry here.
    scanned = {{0, a1}, {1, a2}, {2, b1}, {3, u1}, {4, u2}, {5, u3}, {6, u1}, {7, u2}, {8, u3}};
    groups = {{"unmatched-0", {6, 7}}, {"unmatched-1", {8}}};
    state.file_categories.replace({{a1.path, services::Category::interior},
                                   {a2.path, services::Category::exterior},
                                   {b1.path, services::Category::interior}});
}

BookingNames booking_names(services::AppState& state)
{
    BookingNames out;
    for (const auto& [id, files] : state.booking_files.snapshot()) {
        // Made before the files are looked at, so a booking without any, such as bk-C, still
        // appears with an empty list.
        auto& names = out[id];
        for (const auto& photo : files) {
            names.push_back(name_of(photo.path));
        }
    }
    return out;
}

GroupIndices group_indices(services::AppState& state)
{
    auto groups = state.unmatched_clusters.snapshot();
    return GroupIndices(groups.begin(), groups.end());
}

CategoryNames category_names(services::AppState& state)
{
    CategoryNames out;
    for (const auto& [path, category] : state.file_categories.snapshot()) {
        // Keyed by the bare name, so files of the same name in two folders would share one entry.
        out[name_of(path)] = std::string(services::category_name(category));
    }
    return out;
}

services::ScannedPhoto card_file(const std::filesystem::path& path, std::int64_t captured_ms, bool video)
{
    services::ScannedPhoto p;
    p.path = path.string();
    p.name = path.filename().string();
    p.captured_ms = captured_ms;
    p.is_video = video;
    return p;
}

services::BookingCandidate booked(std::string id, std::string address, std::string folder,
                                  std::int64_t start_ms)
{
    services::BookingCandidate b;
    b.id = std::move(id);
    b.address = std::move(address);
    b.dropbox_folder_path = std::move(folder);
    b.start_ms = start_ms;
    return b;
}

} // namespace testing_support
