#pragma once

#include "services/match/categories.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

namespace services::categories {

// How one classifier candidate is started: the program, these arguments, then the previews.
struct ClassifierCandidate {
    std::string program;
    std::vector<std::string> leading_args;
};

// The developer tools that run the script form where they are installed: the probe must
// succeed when run with "-p".
struct ScriptRunner {
    std::string program = "/usr/bin/swift";
    std::string probe = "/usr/bin/xcode-select";
};

// What labelling needs from outside. The application's comes from `scene_tools`.
struct SceneTools {
    std::optional<std::string> exiftool;
    // Looked up only once there is something to label.
    std::function<std::vector<ClassifierCandidate>()> find_classifiers;
    // Where the private previews folder of one sort is made.
    std::filesystem::path temp_root;
    // A classifier run is stopped after the base time plus the time per image.
    std::chrono::milliseconds classifier_base_timeout{30'000};
    std::chrono::milliseconds classifier_timeout_per_image{1'000};
};

SceneTools scene_tools(const App& app);

// The script form as a candidate: when its folder is known and the runner's probe succeeds.
std::optional<ClassifierCandidate>
script_form_candidate(const std::optional<std::filesystem::path>& scripts_dir, const ScriptRunner& runner);

// In the order they are tried: `vistrel` beside the executable, then the script form.
std::vector<ClassifierCandidate> classifier_candidates(const App& app);

// The file name without its last extension (".jpg" stays ".jpg"); bytes that are not UTF-8
// are replaced; empty for a path without a file name.
std::string file_stem_string(const std::filesystem::path& path);

// The preview of a photo in the previews folder: its stem followed by ".jpg".
std::filesystem::path preview_path(const std::filesystem::path& folder, const std::filesystem::path& photo);

// Entries of the folder whose extension is exactly "jpg"; 0 for a folder that can't be read.
std::size_t count_jpg_previews(const std::filesystem::path& folder);

// The photos whose preview is not in the folder, in photo order.
std::vector<std::filesystem::path> missing_previews(const std::filesystem::path& folder,
                                                    const std::vector<std::filesystem::path>& photos);

// One ExifTool run writing the embedded JPEG named by `tag` ("-PreviewImage", "-ThumbnailImage",
// ...) of each photo of a chunk, output names from `pattern`. The photos are listed, one a line,
// in the argument file "frames-{tag}-{index}.txt" of the folder. Only the files found on disk
// afterwards count; ExifTool's own complaints do not.
void extract_chunk(const std::string& exiftool, const std::filesystem::path& folder,
                   const std::string& pattern, std::string_view tag,
                   const std::vector<std::filesystem::path>& chunk, std::size_t index);

// The sort's progress once k of n previews are on disk: from 350 up to 935.
int preview_progress(std::size_t k, std::size_t n);

// A labels file: an object from file stem to an object from label to number. None for any
// other shape, a key given twice, or trailing text.
std::optional<SceneLabels> parse_scene_labels(std::string_view text);

// Tries each candidate in turn over the previews, with OUT naming the labels file, until one
// ends well and leaves a labels file that parses. A candidate that does not start, fails, or
// runs past `timeout` (and is stopped) is logged and the next one tried. Without labels, `why`
// (when given) says what became of the last candidate.
std::optional<SceneLabels> run_scene_classifier(const std::vector<ClassifierCandidate>& candidates,
                                                const std::vector<std::string>& previews,
                                                const std::filesystem::path& labels_path,
                                                std::chrono::milliseconds timeout,
                                                std::string* why = nullptr);

// The labels of each representative (empty for one without a preview or without an entry), or
// none when no classifier gave labels, which is then logged in one line that says why. The
// representatives are cut into up to four chunks, each on a worker of its own from its previews
// to its classifier run; a preview whose place in its photo is known (`spans`, by
// representative) is copied out without ExifTool. Progress runs from 350 to 935. Works in a
// private folder that is removed before it returns.
std::optional<std::vector<ImageLabels>>
label_representatives(const SceneTools& tools, const std::vector<std::string>& representatives,
                      const SortProgress& progress, const std::vector<std::optional<FileSpan>>& spans = {});

} // namespace services::categories
