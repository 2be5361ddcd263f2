/*
 * Sorts photos into aerial, exterior and interior from their camera exposure and image labels.
 * sort_scenes gathers one frame per readable photo, files the aerials at once and groups the rest
 * into brackets. The first frame of each group stands for it: its labels and exposure go through
 * decide_category, and the answer is written to every photo in the group. Without labels the same
 * decision runs on exposure alone, and the result carries a flag saying so.
 */
#include "services/match/categories.hpp"

#include "services/match/scene_frames.hpp"
#include "services/match/scene_labels.hpp"
#include "util/file.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace services::categories {

namespace {

// Every comparison of the decision is made in single precision, as the labels arrive.
constexpr float k_bright_ev = 9.5F;
constexpr float k_dark_ev = 8.0F;
constexpr float k_clear_outdoor_margin = 0.2F;
constexpr float k_slight_outdoor_margin = 0.1F;
constexpr float k_window_confidence = 0.3F;

template <std::size_t N>
float strongest(const ImageLabels& labels, const std::array<std::string_view, N>& names)
{
    // The strongest single label counts, not the sum, so the longer interior list gains no weight
    // from its length. Absent labels leave 0.
    float best = 0.0F;
    for (std::string_view name : names) {
        if (auto it = labels.find(name); it != labels.end()) {
            best = std::max(best, it->second);
        }
    }
    return best;
}

} // namespace

float exposure_value(std::optional<double> exposure_time, std::optional<double> f_number,
                     std::optional<double> iso)
{
    // Written as !(x > 0) so that NaN is turned away along with zero and negative values.
    if (!exposure_time || !f_number || !iso || !(*exposure_time > 0) || !(*f_number > 0) || !(*iso > 0)) {
        return 0.0F;
    }
    // For example, f/4 at 1/25 s and ISO 100 gives log2(400), about 8.64; ISO 400 takes off 2,
    // giving about 6.64.
    double ev = std::log2(*f_number * *f_number / *exposure_time) - std::log2(*iso / 100.0);
    return static_cast<float>(ev);
}

Category decide_category(std::optional<double> exposure_time, std::optional<double> f_number,
                         std::optional<double> iso, const ImageLabels& labels)
{
    const float ev = exposure_value(exposure_time, f_number, iso);
    const float d = strongest(labels, k_exterior_labels) - strongest(labels, k_interior_labels);
    // Either sign is enough, and this test comes first: a clear outdoor margin outweighs a dark or
    // missing exposure (ev 0). Labels of tree 0.6 and lamp 0.3 give d = 0.3, so exterior.
    if (ev >= k_bright_ev || d >= k_clear_outdoor_margin) {
        return Category::exterior;
    }
    // With no labels d is 0, so whatever was not bright enough above ends here as interior.
    if (ev < k_dark_ev || d < k_slight_outdoor_margin) {
        return Category::interior;
    }
    // In the middle band a window in view means a room with a bright outside beyond it.
    auto window = labels.find(std::string_view("window"));
    if (window != labels.end() && window->second >= k_window_confidence) {
        return Category::interior;
    }
    return Category::exterior;
}

SceneSort sort_scenes(const SceneTools& tools, const std::vector<std::string>& paths,
                      const SortProgress& progress, const KnownFrames& known)
{
    SceneSort sort;
    // Without ExifTool the result is empty, even for photos whose frames are already known.
    if (paths.empty() || !tools.exiftool) {
        return sort;
    }
    // Calling an empty std::function throws, so a missing callback becomes one that does nothing.
    const SortProgress report = progress ? progress : [](int) {};
    std::vector<Frame> frames;
    std::vector<std::string> unread;
    for (const auto& path : paths) {
        if (auto it = known.find(path); it != known.end()) {
            frames.push_back(it->second);
        } else {
            unread.push_back(path);
        }
    }
    // Taken before the new frames are added, so progress counts the known photos as already done.
    const std::size_t had = frames.size();
    auto read = read_all_frames(*tools.exiftool, unread,
                                [&](std::size_t done) { report(read_progress(had + done, paths.size())); });
    std::move(read.begin(), read.end(), std::back_inserter(frames));
    std::vector<Frame> others;
    for (auto& frame : frames) {
        if (is_aerial(frame)) {
            sort.categories[frame.source_file] = Category::aerial;
        } else {
            others.push_back(std::move(frame));
        }
    }
    // Must come before grouping: the groups hold indexes into this vector, so its order has to
    // stay fixed from here on.
    order_by_capture(others);
    const auto groups = group_brackets(others);
    if (groups.empty()) {
        return sort;
    }
    std::vector<std::string> representatives;
    std::vector<std::optional<FileSpan>> previews;
    representatives.reserve(groups.size());
    previews.reserve(groups.size());
    for (const auto& group : groups) {
        representatives.push_back(others[group.front()].source_file);
        previews.push_back(preview_span(others[group.front()]));
    }
    // Labels are matched to groups by position, so representatives and previews must keep the
    // order of the groups.
    const auto labels = label_representatives(tools, representatives, report, previews);
    const ImageLabels no_labels;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Frame& rep = others[groups[i].front()];
        Category category = decide_category(json_f64(rep.exposure_time), json_f64(rep.f_number),
                                            json_f64(rep.iso), labels ? (*labels)[i] : no_labels);
        for (std::size_t index : groups[i]) {
            sort.categories[others[index].source_file] = category;
        }
    }
    sort.categories_from_exposure_only = !labels;
    return sort;
}

SceneSort categorize_photos(const App& app, const std::vector<std::string>& paths,
                            const SortProgress& progress, const KnownFrames& known)
{
    return sort_scenes(scene_tools(app), paths, progress, known);
}

std::optional<std::filesystem::path> program_beside(const std::optional<std::filesystem::path>& exe_dir,
                                                    const char* name)
{
    if (!exe_dir) {
        return std::nullopt;
    }
    std::filesystem::path candidate = *exe_dir / name;
    auto bytes = util::read_file(candidate);
    if (!bytes || bytes->starts_with("#!")) {
        return std::nullopt;
    }
    return candidate;
}

std::optional<std::filesystem::path>
scene_classifier_path(const std::optional<std::filesystem::path>& exe_dir)
{
    return program_beside(exe_dir, "vistrel");
}

} // namespace services::categories
