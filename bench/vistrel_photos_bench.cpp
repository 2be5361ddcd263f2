// The scene classifier on real photographs, as the scene sort uses it: the built vistrel over a
// folder of 1024-pixel previews (made by vistrel_photos_bench.py from Debian's photographs, listed
// in its manifest.tsv: name, category, set, what it shows) and over the generated rooms of the
// classifier's tests, pinned to one core. Prints per photo its labels, the margin of the largest
// exterior label over the largest interior one, and the sort's decision at a middle-band and a
// dark exposure; then per set and category how many have a clear outdoor margin and how many are
// decided right, and the time per preview.
//
//   make bench   (or: vistrel_photos_bench VISTREL FOLDER)
#include "scenes.hpp"
#include "services/match/categories.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/core.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace cat = services::categories;

namespace {

// One row of the manifest, its fields in the order of the columns. The name does double duty: with
// ".jpg" added it is the preview's file in the folder, and as it stands it is the key its labels
// are looked up by.
struct Photo {
    std::string name;
    std::string category; // "interior" or "exterior"
    std::string set;      // "tune", "holdout" or "generated"
    std::string shows;
};

// A middle-band exposure (f/4, 1/30 s, ISO 100: EV 8.91) and a dark one (f/8, 1/15 s, ISO 400:
// EV 7.91), where only the labels can make a photo an exterior.
struct Exposure {
    const char* name;
    // Exposure time in seconds.
    double time;
    double f_number;
    double iso;
};
// EV here is log2(f²/t) less log2(ISO/100). The first is log2(16 × 30) = 8.91; the second is
// log2(64 × 15) = 9.91, less 2 for ISO 400, so 7.91. Their order is also that of the counts in
// Tally::right.
constexpr Exposure k_exposures[] = {{"middle", 1.0 / 30, 4.0, 100.0}, {"dark", 1.0 / 15, 8.0, 400.0}};
constexpr float k_clear_margin = 0.2F;
constexpr int k_timed_runs = 5;

// A file that can't be read and one without a usable row both give an empty list, which main
// treats as a failure. Rows that don't split into exactly four fields are passed over, and so is a
// row whose last column is empty, because getline yields no cell after a final tab.
std::vector<Photo> read_manifest(const fs::path& path)
{
    std::vector<Photo> photos;
    auto text = util::read_file(path);
    if (!text) {
        return photos;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t')) {
            fields.push_back(cell);
        }
        if (fields.size() == 4) {
            photos.push_back({fields[0], fields[1], fields[2], fields[3]});
        }
    }
    return photos;
}

// The rooms the classifier's tests draw, at a preview's size.
void add_generated_rooms(const fs::path& folder, std::vector<Photo>& photos)
{
    const struct {
        const char* name;
        vistrel::RgbImage (*draw)(int, int);
        const char* shows;
    } rooms[] = {{"drawn_room", scenes::evenly_lit_room, "evenly lit room with a door and a picture"},
                 {"drawn_window", scenes::window_in_dark_wall, "bright window in a dark wall"},
                 {"drawn_room_window", scenes::room_with_window, "room with a window onto a garden"}};
    // The drawings are written beside the photographs, so their names must differ from those in
    // the manifest. Their own set name keeps them in a separate row of the totals.
    for (const auto& room : rooms) {
        scenes::write_jpeg(folder / (std::string(room.name) + ".jpg"), room.draw(1024, 683));
        photos.push_back({room.name, "interior", "generated", room.shows});
    }
}

// Gives 0 when none of the names is among the labels, so a photo with only an exterior label at
// 0.35 has a margin of +0.35 rather than none.
float strongest(const cat::ImageLabels& labels, auto names)
{
    float best = 0;
    for (std::string_view name : names) {
        if (auto it = labels.find(name); it != labels.end()) {
            best = std::max(best, it->second);
        }
    }
    return best;
}

std::string describe(const cat::ImageLabels& labels)
{
    // Copied into a vector so that the labels can be put in order of confidence, strongest first.
    std::vector<std::pair<std::string, float>> sorted(labels.begin(), labels.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [name, confidence] : sorted) {
        text += fmt::format("{}{} {:.2f}", text.empty() ? "" : ", ", name, confidence);
    }
    return text.empty() ? "(none)" : text;
}

// Runs the program once over all the previews and reads back the labels file it is told to write
// through OUT. Any failure, from the run to the parsing, is printed and gives nullopt. The time is
// set even then, and covers the process alone, not the reading of its labels.
std::optional<cat::SceneLabels> run_vistrel(const std::string& program,
                                            const std::vector<std::string>& previews, const fs::path& out,
                                            double& seconds)
{
    util::ProcessOptions options;
    options.program = program;
    options.args = previews;
    options.env["OUT"] = out.string();
    const auto start = std::chrono::steady_clock::now();
    auto result = util::run_process(options);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !result->success()) {
        std::fprintf(stderr, "vistrel failed: %s\n", result ? result->err.c_str() : result.error().c_str());
        return std::nullopt;
    }
    auto text = util::read_file(out);
    if (!text) {
        std::fprintf(stderr, "vistrel wrote no labels file: %s\n", text.error().c_str());
        return std::nullopt;
    }
    auto json = util::parse_json_strict(*text);
    if (!json) {
        std::fprintf(stderr, "vistrel's labels file can't be read: %s\n", json.error().c_str());
        return std::nullopt;
    }
    cat::SceneLabels labels;
    // The file maps each preview to an object of label and confidence. A preview whose object is
    // empty gets no entry here, so callers must take a missing photo as one without labels.
    for (auto it = json->begin(); it != json->end(); ++it) {
        for (auto label = it.value().begin(); label != it.value().end(); ++label) {
            labels[it.key()][label.key()] = label.value().get<float>();
        }
    }
    return labels;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vistrel_photos_bench VISTREL PREVIEW_FOLDER\n");
        return 2;
    }
    const std::string program = argv[1];
    const fs::path folder = argv[2];
    std::vector<Photo> photos = read_manifest(folder / "manifest.tsv");
    if (photos.empty()) {
        std::fprintf(stderr, "no photos listed in %s\n", (folder / "manifest.tsv").c_str());
        return 1;
    }
    // Added only after the check above, since the drawn rooms would otherwise hide a missing or
    // empty manifest.
    add_generated_rooms(folder, photos);

    // One core, as the goal is stated; the child inherits the mask.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int core = 0;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        // Takes the lowest core this process may use, which need not be 0: where only cores 2 and
        // 3 are allowed, it pins to 2.
        while (core < CPU_SETSIZE && !CPU_ISSET(core, &cpus)) {
            ++core;
        }
        // The mask still holds every allowed core and has to be emptied before the chosen one is
        // set.
        CPU_ZERO(&cpus);
        CPU_SET(core, &cpus);
        sched_setaffinity(0, sizeof cpus, &cpus);
    }

    std::vector<std::string> previews;
    for (const Photo& photo : photos) {
        previews.push_back((folder / (photo.name + ".jpg")).string());
    }
    double seconds = 0;
    // This first run supplies the labels judged below. Its time is not kept, so the program and
    // the previews have been read once before the timed runs begin.
    auto labels = run_vistrel(program, previews, folder / "labels.json", seconds);
    if (!labels) {
        return 1;
    }
    std::vector<double> per_preview_ms;
    for (int run = 0; run < k_timed_runs; ++run) {
        if (!run_vistrel(program, previews, folder / "labels.json", seconds)) {
            return 1;
        }
        // A run of 0.9 s over 60 previews counts as 15 ms each.
        per_preview_ms.push_back(1000.0 * seconds / static_cast<double>(previews.size()));
    }
    // Sorted so that the median, the least and the greatest can be taken by position at the end.
    std::sort(per_preview_ms.begin(), per_preview_ms.end());

    std::printf("vistrel on %zu previews (1024 px; real photographs from Debian packages and the tests' "
                "drawn rooms), on core %d\n",
                photos.size(), core);
    std::printf("margin = largest exterior label - largest interior label (clear outdoor margin: >= %.1f); "
                "decision at EV 8.91 (middle band) and 7.91 (dark)\n\n",
                k_clear_margin);
    struct Tally {
        int photos = 0;
        int clear = 0;
        // Right decisions at each of k_exposures, by the same index; the size here and the loop
        // over the exposures must follow that array.
        int right[2] = {0, 0};
    };
    std::map<std::pair<std::string, std::string>, Tally> tallies;
    for (const Photo& photo : photos) {
        // Stands in for a photo without labels: its margin is then 0 and its category is decided
        // from the exposure alone. It is a named object because the reference below may refer to
        // it.
        const cat::ImageLabels empty;
        auto found = labels->find(photo.name);
        const cat::ImageLabels& mine = found != labels->end() ? found->second : empty;
        // Positive when the outdoor labels lead: 0.55 against 0.30 gives +0.25, which is clear,
        // and 0.30 against 0.55 gives -0.25. For an interior photo, a clear margin is thus a count
        // of misleading labels.
        const float margin =
            strongest(mine, cat::k_exterior_labels) - strongest(mine, cat::k_interior_labels);
        Tally& tally = tallies[{photo.set, photo.category}];
        ++tally.photos;
        tally.clear += margin >= k_clear_margin ? 1 : 0;
        std::string decisions;
        for (int e = 0; e < 2; ++e) {
            const Exposure& x = k_exposures[e];
            const auto decided =
                services::category_name(cat::decide_category(x.time, x.f_number, x.iso, mine));
            // Compared as text, so the manifest must spell its categories as category_name does;
            // any other name counts as wrong.
            tally.right[e] += decided == photo.category ? 1 : 0;
            decisions +=
                fmt::format(" {} {}{}", x.name, decided, decided == photo.category ? "" : " (WRONG)");
        }
        std::printf("  %-9s %-8s %-18s margin %+.2f |%s\n      %s: %s\n", photo.set.c_str(),
                    photo.category.c_str(), photo.name.c_str(), margin, decisions.c_str(),
                    photo.shows.c_str(), describe(mine).c_str());
    }
    std::printf("\n");
    // The map's order puts the rows by set, then by category. An entry is made only when a photo
    // is counted into it, so the divisions below never meet a zero.
    for (const auto& [key, tally] : tallies) {
        const auto& [set, category] = key;
        std::printf(
            "  %-9s %-8s %2d photos: clear outdoor margin %2d of %2d; right at the middle exposure %2d "
            "(%3.0f%%), at the dark one %2d (%3.0f%%)\n",
            set.c_str(), category.c_str(), tally.photos, tally.clear, tally.photos, tally.right[0],
            100.0 * tally.right[0] / tally.photos, tally.right[1], 100.0 * tally.right[1] / tally.photos);
    }
    std::printf(
        "  time per 1024 px preview, one core, whole program run over all %zu: median %.2f ms (min %.2f, "
        "max %.2f) of %d runs; goal under 20 ms\n",
        previews.size(), per_preview_ms[per_preview_ms.size() / 2], per_preview_ms.front(),
        per_preview_ms.back(), k_timed_runs);
    return 0;
}
