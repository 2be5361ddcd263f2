#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// A shoot's collection as pictures in the page, where no Lightroom shows it: the photos the
// editing tools put into it (the catalog "collections.json" in the data folder), and the new
// skies made for its shoot beside the photos they were made from. Only photos inside the Dropbox
// folder or the import folder are ever listed or read: the catalog's paths and the shoot
// folders' files are the editing tools' and teammates' to write, not the page's to name.
namespace services::collection_pictures {

inline constexpr const char* k_catalog_name = "collections.json";
// The catalog is a short list of paths; anything larger is no catalog of ours.
inline constexpr std::size_t k_catalog_cap = 16 * 1024 * 1024;
// At most this many pictures are listed for one collection.
inline constexpr std::size_t k_most_pictures = 2000;
// A photo file larger than this is not read for a picture.
inline constexpr std::uintmax_t k_photo_cap = 1024ull * 1024 * 1024;
// The long side of a picture, in pixels: enough for two across the panel.
inline constexpr int k_picture_long_side = 720;

enum class PictureKind {
    fused,        // made from a bracket ("Fused" folder)
    straightened, // straightened in place, its original kept in "Originals"
    photo,        // in the collection as shot
    sky,          // a new sky ("<stem>_SKY.jpg")
    original,     // the photo a new sky was made from, not itself in the collection
};

struct Picture {
    std::filesystem::path path;
    PictureKind kind = PictureKind::photo;
    // A new sky: the index of the picture it was made from, when one is found.
    std::optional<std::size_t> made_from;
};

// The pictures of the named collection: its photos in the catalog's order (those outside every
// root, missing, or no regular file left out), then per shoot folder each new sky, after the
// photo it was made from when that is not in the collection. A shoot folder is a photo's
// folder, or the one above it when that is "Fused" or "RAW"; its new skies lie in it or in a
// folder directly inside it, and a new sky was made from the photo of its stem in the shoot's
// "Photos", else from the collection's photo of that stem, else from another photo of that
// stem beside the skies. Fails with a sentence when the catalog can't be read or holds no such
// collection.
util::Result<std::vector<Picture>> list_pictures(const std::filesystem::path& catalog,
                                                 std::string_view collection,
                                                 const std::vector<std::filesystem::path>& roots);

// The roots pictures may come from: the Dropbox folder and the import folder, when set.
std::vector<std::filesystem::path> picture_roots(App& app);

// Task: lists the collection's pictures and keeps the list for collection_picture. Answers
// {"collection", "pictures": [{"index", "name", "kind", "madeFrom"}]}.
util::Result<util::Json> collection_pictures(App& app, std::string_view collection);

// Task: one picture of the list last made for the collection, as a JPEG (k_picture_long_side),
// checked again to be a regular file inside a root; none when it can't be made. Fails when no
// list of that collection was made or the index is past its end.
util::Result<std::optional<std::vector<std::uint8_t>>>
collection_picture(App& app, std::string_view collection, std::uint64_t index);

} // namespace services::collection_pictures
