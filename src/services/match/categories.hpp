#pragma once

#include "services/match/scene_frames.hpp"
#include "services/records/category.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

namespace services::categories {

// The labels of one image: label identifier → confidence.
using ImageLabels = std::map<std::string, float, std::less<>>;
// The classifier's labels of a run: file stem → that image's labels.
using SceneLabels = std::map<std::string, ImageLabels, std::less<>>;

// Labels that speak for an outdoor scene, and for an indoor one. "window" is read on its own.
inline constexpr std::array<std::string_view, 14> k_exterior_labels = {
    "land",   "grass", "path",  "fence", "shrub", "tree",     "foliage",
    "garden", "lawn",  "hedge", "patio", "deck",  "umbrella", "sunshade"};
inline constexpr std::array<std::string_view, 23> k_interior_labels = {"wood_processed",
                                                                       "textile",
                                                                       "interior_room",
                                                                       "cabinet",
                                                                       "elevator",
                                                                       "bouquet",
                                                                       "vase",
                                                                       "flower_arrangement",
                                                                       "bed",
                                                                       "sink",
                                                                       "curtain",
                                                                       "rug",
                                                                       "fireplace",
                                                                       "countertop",
                                                                       "kitchen",
                                                                       "bathroom",
                                                                       "ceiling",
                                                                       "chandelier",
                                                                       "shelf",
                                                                       "desk",
                                                                       "couch",
                                                                       "sofa",
                                                                       "lamp"};

// The camera's exposure value brought to ISO 100: log2(f² / t) − log2(ISO / 100), computed in
// double and answered in single precision; 0 unless all three are present and above 0.
float exposure_value(std::optional<double> exposure_time, std::optional<double> f_number,
                     std::optional<double> iso);

// Interior or exterior (never aerial) for a bracket group, from its representative's exposure
// and labels (empty when the classifier gave none). Pure.
Category decide_category(std::optional<double> exposure_time, std::optional<double> f_number,
                         std::optional<double> iso, const ImageLabels& labels);

// The outcome of a scene sort: a category for every photo ExifTool could read (keyed by its path
// as given), and whether interiors were told from exteriors by exposure alone because the
// classifier gave no labels.
struct SceneSort {
    std::map<std::string, Category> categories;
    bool categories_from_exposure_only = false;
};

// Sort progress, 0 to 1000.
using SortProgress = std::function<void(int)>;

// Blocking: sorts the photos into aerials, interiors and exteriors, bracket by bracket, and
// reports progress as it goes. The tags of photos among `known` are not read again. Never
// fails; whatever goes wrong shrinks the result.
SceneSort categorize_photos(const App& app, const std::vector<std::string>& paths,
                            const SortProgress& progress, const KnownFrames& known = {});

// The same with the tools given (scene_labels.hpp).
struct SceneTools;
SceneSort sort_scenes(const SceneTools& tools, const std::vector<std::string>& paths,
                      const SortProgress& progress, const KnownFrames& known = {});

// The scene classifier `vistrel` beside the running executable, when that file can be read
// whole and is not a script (does not begin with "#!").
std::optional<std::filesystem::path>
scene_classifier_path(const std::optional<std::filesystem::path>& exe_dir);

// A program shipped beside the executable, under the same rule.
std::optional<std::filesystem::path> program_beside(const std::optional<std::filesystem::path>& exe_dir,
                                                    const char* name);

} // namespace services::categories
