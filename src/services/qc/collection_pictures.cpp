/*
 * Turns a collection's catalog entries into a numbered list of pictures, and makes a JPEG of one
 * of them on request. list_pictures keeps the catalog photos that servable accepts, then searches
 * their shoot folders for new skies and links each to its source by index. collection_pictures
 * stores that list under the trimmed collection name, and collection_picture looks an index up in
 * it, so a listing has to come first. Each request checks its path again before the file is read.
 * One mutex guards both the stored lists and the count of pictures being made.
 */
#include "services/qc/collection_pictures.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/pictures/embedded_preview.hpp"
#include "services/pictures/import_thumbs.hpp"
#include "util/file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <fmt/core.h>
#include <map>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace services::collection_pictures {

namespace {

constexpr std::string_view k_sky_suffix = "_SKY";
// A folder with more entries than this is looked at no further.
constexpr std::size_t k_most_entries = 20000;
// Pictures made at once: each is an ffmpeg, and the page asks for many as they come into view.
constexpr int k_pictures_at_once = 2;

std::string lower(std::string text)
{
    // Taking unsigned char matters: std::tolower is undefined for negative values such as a
    // non-ASCII byte in a signed char.
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string extension_of(const fs::path& path)
{
    return lower(path.extension().string());
}

bool is_jpeg(const fs::path& path)
{
    std::string ext = extension_of(path);
    return ext == ".jpg" || ext == ".jpeg";
}

bool is_still(const fs::path& path)
{
    std::string ext = extension_of(path);
    return is_jpeg(path) || ext == ".tif" || ext == ".tiff";
}

bool is_raw(const fs::path& path)
{
    static const std::set<std::string> k_raw = {".cr2", ".cr3", ".dng", ".arw", ".nef",
                                                ".raf", ".orf", ".rw2", ".pef", ".srw"};
    return k_raw.contains(extension_of(path));
}

// The photo itself, no link, not too large, in a folder that leads inside one of the roots.
bool servable(const fs::path& path, const std::vector<fs::path>& roots)
{
    if (!path.is_absolute() || !path.has_parent_path()) {
        return false;
    }
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link fails the regular-file test even when it
    // points to a photo.
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) {
        return false;
    }
    auto size = fs::file_size(path, ec);
    if (ec || size > k_photo_cap) {
        return false;
    }
    // The file is already known to be no link, so only its folder needs resolving. With no roots
    // any_of is false and nothing is servable.
    return std::ranges::any_of(
        roots, [&](const fs::path& root) { return util::folder_leads_inside(path.parent_path(), root); });
}

bool leads_inside_a_root(const fs::path& folder, const std::vector<fs::path>& roots)
{
    return std::ranges::any_of(roots,
                               [&](const fs::path& root) { return util::folder_leads_inside(folder, root); });
}

bool is_folder_itself(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

PictureKind kind_of(const fs::path& photo)
{
    fs::path folder = photo.parent_path();
    // Tested first, so a photo in "Fused" stays fused even if an "Originals" folder there holds
    // the same name.
    if (lower(folder.filename().string()) == "fused") {
        return PictureKind::fused;
    }
    std::error_code ec;
    // For example, "/s/Photos/a.jpg" counts as straightened when "/s/Photos/Originals/a.jpg" is a
    // regular file.
    if (fs::is_regular_file(fs::symlink_status(folder / "Originals" / photo.filename(), ec))) {
        return PictureKind::straightened;
    }
    return PictureKind::photo;
}

// The shoot a photo belongs to, as the export takes it.
fs::path shoot_of(const fs::path& photo)
{
    fs::path folder = photo.parent_path();
    std::string name = lower(folder.filename().string());
    // "/d/Shoot/Fused/a.jpg" gives "/d/Shoot", while "/d/Shoot/Day1/a.jpg" gives "/d/Shoot/Day1".
    if ((name == "fused" || name == "raw") && folder.has_parent_path()) {
        return folder.parent_path();
    }
    return folder;
}

// The entries directly in a folder that are regular files or, with `folders`, folders (no
// links), sorted; at most k_most_entries looked at.
std::vector<fs::path> entries_in(const fs::path& folder, bool folders)
{
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::size_t seen = 0;
    // Skipped entries count towards the limit too. A folder that can't be opened gives an empty
    // list, and an error midway keeps what was found so far.
    for (; !ec && it != fs::directory_iterator() && seen < k_most_entries; it.increment(ec), ++seen) {
        // A separate error code, so that one entry whose status can't be read is skipped and
        // doesn't end the loop through `ec`.
        std::error_code status_ec;
        auto status = it->symlink_status(status_ec);
        if (folders ? fs::is_directory(status) : fs::is_regular_file(status)) {
            found.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting keeps the picture order steady and makes
    // still_of_stem's first match predictable.
    std::ranges::sort(found);
    return found;
}

std::vector<fs::path> files_in(const fs::path& folder)
{
    return entries_in(folder, false);
}

std::vector<fs::path> folders_in(const fs::path& folder)
{
    return entries_in(folder, true);
}

bool is_new_sky(const fs::path& file)
{
    // The extension may be in either case but the suffix may not: "a_SKY.JPG" is a new sky,
    // "a_sky.jpg" is not.
    return is_jpeg(file) && file.stem().string().ends_with(k_sky_suffix);
}

std::string sky_base(const fs::path& sky)
{
    std::string stem = sky.stem().string();
    // Call only after is_new_sky: a stem shorter than the suffix would make the subtraction wrap.
    // "IMG_1_SKY.jpg" gives "IMG_1".
    return stem.substr(0, stem.size() - k_sky_suffix.size());
}

std::optional<fs::path> still_of_stem(const std::vector<fs::path>& files, const std::string& stem)
{
    for (const auto& f : files) {
        // The first match wins, so in a sorted folder "a.jpg" is taken before "a.tif". Skies are
        // ruled out so that one sky is not named as another's source.
        if (f.stem() == stem && is_still(f) && !is_new_sky(f)) {
            return f;
        }
    }
    return std::nullopt;
}

util::Result<std::vector<fs::path>> catalog_members(const fs::path& catalog, std::string_view collection)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(catalog, ec))) {
        return util::fail("This shoot has no edited photos on this computer yet");
    }
    auto text = util::read_record_bounded(catalog, k_catalog_cap);
    if (!text) {
        return util::fail(fmt::format("Couldn't read the list of edited photos: {}", text.error()));
    }
    auto json = util::parse_json_strict(*text);
    // Bad JSON, a top level that is no object and an absent "collections" all end as a null
    // pointer and share one message below.
    const util::Json* collections =
        json && json->is_object() ? util::find_member(*json, "collections") : nullptr;
    if (collections == nullptr || !collections->is_object()) {
        return util::fail("The list of edited photos can't be read");
    }
    const util::Json* members = util::find_member(*collections, collection);
    if (members == nullptr) {
        return util::fail("This shoot has no edited photos on this computer yet");
    }
    if (!members->is_array()) {
        return util::fail("The list of edited photos can't be read");
    }
    std::vector<fs::path> paths;
    for (const auto& m : *members) {
        // An entry that is not a string is passed over; the rest of the list still counts.
        if (m.is_string()) {
            paths.emplace_back(m.get<std::string>());
        }
    }
    return paths;
}

} // namespace

util::Result<std::vector<Picture>> list_pictures(const fs::path& catalog, std::string_view collection,
                                                 const std::vector<fs::path>& roots)
{
    auto members = PALOMEX_TRY(catalog_members(catalog, collection));
    std::vector<Picture> pictures;
    std::map<fs::path, std::size_t> index_of;
    std::vector<fs::path> shoots;
    // Keeps `index_of` in step with `pictures` and returns the new position. Those positions
    // become `made_from` and the page's indices, so entries may only be appended, not moved or
    // removed.
    auto add = [&](Picture picture) {
        index_of[picture.path] = pictures.size();
        pictures.push_back(std::move(picture));
        return pictures.size() - 1;
    };
    for (const auto& member : members) {
        // Normalised as text, so that "/d/./a.jpg" and "/d/a.jpg" are one key and a photo is
        // listed once.
        fs::path photo = member.lexically_normal();
        // The cheap tests stand before servable, which goes to the disk for each path.
        if (pictures.size() >= k_most_pictures || index_of.contains(photo) || !servable(photo, roots)) {
            continue;
        }
        add({photo, kind_of(photo), std::nullopt});
        fs::path shoot = shoot_of(photo);
        if (std::ranges::find(shoots, shoot) == shoots.end()) {
            shoots.push_back(shoot);
        }
    }
    // Fixed here so that member_of_stem searches only the catalog's photos, not the skies and
    // originals appended below.
    std::size_t in_collection = pictures.size();
    auto member_of_stem = [&](const std::string& stem) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < in_collection; ++i) {
            if (pictures[i].path.stem() == stem) {
                return i;
            }
        }
        return std::nullopt;
    };
    for (const auto& shoot : shoots) {
        // servable tested the photo's own folder, but the shoot may be the folder above it, so it
        // needs its own check before it is searched.
        if (!is_folder_itself(shoot) || !leads_inside_a_root(shoot, roots)) {
            continue;
        }
        std::vector<fs::path> beside = files_in(shoot);
        for (const auto& folder : folders_in(shoot)) {
            auto more = files_in(folder);
            beside.insert(beside.end(), more.begin(), more.end());
        }
        std::vector<fs::path> photos_folder = files_in(shoot / "Photos");
        for (const auto& sky : beside) {
            // Leaves room for two, since a sky can bring its original along: at 1998 pictures both
            // still fit, at 1999 the search stops.
            if (pictures.size() + 2 > k_most_pictures) {
                break;
            }
            // A sky that the catalog already names keeps its first entry, without a source. The
            // same test stops repeats when two shoot folders overlap.
            if (!is_new_sky(sky) || index_of.contains(sky) || !servable(sky, roots)) {
                continue;
            }
            std::string base = sky_base(sky);
            std::optional<std::size_t> from;
            // An original that is not servable falls through to the next choices. If `pictures`
            // holds 5 entries and "Photos/a.jpg" is new, it becomes index 5 and "a_SKY.jpg" index
            // 6, with 5 as its source.
            if (auto original = still_of_stem(photos_folder, base); original && servable(*original, roots)) {
                auto known = index_of.find(*original);
                from = known != index_of.end() ? known->second
                                               : add({*original, PictureKind::original, std::nullopt});
            } else if (auto member = member_of_stem(base)) {
                from = member;
            } else if (auto other = still_of_stem(beside, base); other && servable(*other, roots)) {
                auto known = index_of.find(*other);
                from = known != index_of.end() ? known->second
                                               : add({*other, PictureKind::original, std::nullopt});
            }
            // `from` stays empty when no source was found; the sky is listed all the same.
            add({sky, PictureKind::sky, from});
        }
    }
    return pictures;
}

std::vector<fs::path> picture_roots(App& app)
{
    std::vector<fs::path> roots;
    for (std::string root : {config_store::dropbox_root(app), config_store::read_string(app, "importRoot")}) {
        // An unset or relative setting is dropped. If neither is left, the roots are empty and no
        // photo passes servable.
        if (!root.empty() && fs::path(root).is_absolute()) {
            roots.emplace_back(root);
        }
    }
    return roots;
}

namespace {

const char* kind_name(PictureKind kind)
{
    switch (kind) {
    case PictureKind::fused:
        return "fused";
    case PictureKind::straightened:
        return "straightened";
    case PictureKind::photo:
        return "photo";
    case PictureKind::sky:
        return "sky";
    case PictureKind::original:
        return "original";
    }
    return "photo";
}

// The lists the page was last given, by collection, and the pictures being made.
struct CollectionLists {
    // Guards both `lists` and `making`.
    std::mutex mutex;
    std::condition_variable freed;
    // A new listing replaces the whole vector, so an index handed out earlier is then read against
    // the newer list.
    std::map<std::string, std::vector<Picture>> lists;
    int making = 0;
};

// One of the few pictures made at a time, for as long as it lives.
class PictureTurn {
  public:
    explicit PictureTurn(CollectionLists& lists) : m_lists(lists)
    {
        std::unique_lock lock(m_lists.mutex);
        // The test and the increment happen under one lock, so two threads can't both take the
        // last place.
        m_lists.freed.wait(lock, [this] { return m_lists.making < k_pictures_at_once; });
        ++m_lists.making;
    }
    ~PictureTurn()
    {
        {
            std::lock_guard lock(m_lists.mutex);
            --m_lists.making;
        }
        // Notified after the lock is released, so the woken thread needn't wait for it. One place
        // came free, so one waiter is enough.
        m_lists.freed.notify_one();
    }
    PictureTurn(const PictureTurn&) = delete;
    PictureTurn& operator=(const PictureTurn&) = delete;

  private:
    CollectionLists& m_lists;
};

std::optional<std::vector<std::uint8_t>> picture_of(const fs::path& photo)
{
    auto ffmpeg = import_thumbs::ffmpeg_path();
    if (is_raw(photo)) {
        auto preview = exif_reader::embedded_preview(util::path_text(photo));
        // Without ffmpeg the camera's preview is returned at its own size; without a preview this
        // returns none.
        if (!preview || !ffmpeg) {
            return preview;
        }
        return import_thumbs::still_jpeg(*ffmpeg, *preview, k_picture_long_side);
    }
    // When ffmpeg exists its answer is final: a JPEG it can't convert is not sent whole instead.
    if (ffmpeg) {
        return import_thumbs::still_jpeg(*ffmpeg, util::path_text(photo), k_picture_long_side);
    }
    // Without ffmpeg a JPEG goes as it is, when it is small enough to.
    if (is_jpeg(photo)) {
        if (auto whole = util::read_record_bounded(photo, 4 * import_thumbs::k_max_picture_bytes)) {
            return std::vector<std::uint8_t>(whole->begin(), whole->end());
        }
    }
    return std::nullopt;
}

} // namespace

util::Result<util::Json> collection_pictures(App& app, std::string_view collection)
{
    std::string name(util::trim(collection));
    if (name.empty()) {
        return util::fail("This shoot has no collection yet");
    }
    if (!app.paths().app_data) {
        return util::fail("This shoot has no edited photos on this computer yet");
    }
    auto pictures =
        PALOMEX_TRY(list_pictures(*app.paths().app_data / k_catalog_name, name, picture_roots(app)));
    util::Json listed = util::Json::array();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // Index 0 is a real source, so null and not 0 marks a picture without one.
        listed.push_back(
            {{"index", i},
             {"name", util::path_text(pictures[i].path.filename())},
             {"kind", kind_name(pictures[i].kind)},
             {"madeFrom", pictures[i].made_from ? util::Json(*pictures[i].made_from) : util::Json(nullptr)}});
    }
    auto& lists = app.state<CollectionLists>();
    {
        // Locked only for the swap; the folder search above runs without holding up picture
        // requests.
        std::lock_guard lock(lists.mutex);
        lists.lists[name] = std::move(pictures);
    }
    return util::Json{{"collection", name}, {"pictures", std::move(listed)}};
}

util::Result<std::optional<std::vector<std::uint8_t>>>
collection_picture(App& app, std::string_view collection, std::uint64_t index)
{
    // Trimmed as in collection_pictures, or the key would not match.
    std::string name(util::trim(collection));
    auto& lists = app.state<CollectionLists>();
    fs::path photo;
    {
        std::lock_guard lock(lists.mutex);
        auto it = lists.lists.find(name);
        if (it == lists.lists.end()) {
            return util::fail("Open the collection again to see its photos");
        }
        // Compared at full 64-bit width, before the cast to size_t could shorten it.
        if (index >= it->second.size()) {
            return util::fail("That photo is no longer in the collection");
        }
        // The path is copied because another listing may replace the vector once the lock is gone.
        photo = it->second[static_cast<std::size_t>(index)].path;
    }
    // Files change under a shoot folder: what was a photo inside Dropbox when listed may not be now.
    if (!servable(photo, picture_roots(app))) {
        return std::optional<std::vector<std::uint8_t>>();
    }
    // PictureTurn locks the same mutex, so the block above must have ended first. The turn lasts
    // until picture_of has returned.
    PictureTurn turn(lists);
    return picture_of(photo);
}

} // namespace services::collection_pictures
