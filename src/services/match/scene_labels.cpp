#include "services/match/scene_labels.hpp"

#include "services/app/app.hpp"
#include "services/qc/photo_qc.hpp"
#include "services/scan/exif_reader.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/temp_folder.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/core.h>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace services::categories {

namespace {

// One chunk of preview extractions gets this long.
constexpr auto k_preview_chunk_timeout = std::chrono::minutes(10);

constexpr std::size_t k_max_preview_workers = 4;
constexpr auto k_preview_poll = std::chrono::milliseconds(250);
constexpr int k_classifier_progress = 935;

// The extraction chunks' shared count of running workers, and a way to wake the poller.
struct RunningWorkers {
    explicit RunningWorkers(std::size_t workers) : count(workers) {}

    std::atomic<std::size_t> count;
    std::mutex mutex;
    std::condition_variable finished;

    void lower()
    {
        {
            std::lock_guard lock(mutex);
            --count;
        }
        finished.notify_all();
    }
};

bool write_argument_file(const fs::path& file, const std::vector<fs::path>& photos)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < photos.size(); ++i) {
        out << (i == 0 ? "" : "\n") << photos[i].string();
    }
    out.flush();
    return static_cast<bool>(out);
}

void preview_chunk_worker(const std::string& exiftool, const fs::path& folder, const std::string& pattern,
                          std::string_view tag, const std::vector<fs::path>& chunk, std::size_t index,
                          RunningWorkers& running)
{
    try {
        const fs::path list = folder / fmt::format("frames-{}-{}.txt", tag, index);
        if (write_argument_file(list, chunk)) {
            util::ProcessOptions run;
            run.program = exiftool;
            run.args = {"-q", "-b", std::string(tag), "-w", pattern, "-@", list.string()};
            // It writes its previews to files and prints next to nothing, so only the whole
            // run has a limit; one that hangs leaves the rest of its chunk without a preview.
            run.timeout = k_preview_chunk_timeout;
            // Only the previews found on disk count; ExifTool's own complaints do not.
            (void)util::run_process(run);
        }
    } catch (const std::exception& e) {
        util::log("categories", "preview extraction failed: {}", e.what());
    }
    // Lowered on every way out, or the poller would wait for ever.
    running.lower();
}

// ExifTool reads "%" in an output pattern as the start of a name code.
std::string pattern_text(const fs::path& folder)
{
    std::string out;
    for (char c : folder.string()) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out + "/%f.jpg";
}

// An extension ExifTool may use to tell the file type, when it is plain enough to pass on.
std::string safe_extension(const fs::path& photo)
{
    std::string ext = photo.extension().string();
    bool plain = ext.size() >= 2 && ext.size() <= 16 && std::all_of(ext.begin() + 1, ext.end(), [](char c) {
                     return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                 });
    return plain ? ext : std::string();
}

// Each representative is reached through a link named by its place in the list, so that two
// photos with one file name (two cameras, a counter that rolled over) get two previews, and no
// name from the card ever reaches ExifTool's argument files.
std::vector<fs::path> link_representatives(const fs::path& folder,
                                           const std::vector<std::string>& representatives)
{
    const fs::path links = folder / "photos";
    std::error_code ec;
    fs::create_directory(links, ec);
    std::vector<fs::path> photos;
    photos.reserve(representatives.size());
    for (std::size_t i = 0; i < representatives.size(); ++i) {
        fs::path source(representatives[i]);
        fs::path link = links / fmt::format("r{}{}", i, safe_extension(source));
        fs::create_symlink(fs::absolute(source, ec), link, ec);
        photos.push_back(std::move(link));
    }
    return photos;
}

bool file_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

SceneTools scene_tools(const App& app)
{
    SceneTools tools;
    tools.exiftool = exif_reader::exiftool_path();
    tools.temp_root = util::system_temp_folder();
    tools.find_classifiers = [&app] { return classifier_candidates(app); };
    return tools;
}

std::optional<ClassifierCandidate> script_form_candidate(const std::optional<fs::path>& scripts_dir,
                                                         const ScriptRunner& runner)
{
    if (!scripts_dir) {
        return std::nullopt;
    }
    util::ProcessOptions probe;
    probe.program = runner.probe;
    probe.args = {"-p"};
    probe.timeout = std::chrono::seconds(30);
    auto result = util::run_process(probe);
    if (!result || !result->success()) {
        return std::nullopt;
    }
    return ClassifierCandidate{runner.program, {(*scripts_dir / photo_qc::k_classifier_script).string()}};
}

std::vector<ClassifierCandidate> classifier_candidates(const App& app)
{
    std::vector<ClassifierCandidate> candidates;
    if (auto sidecar = scene_classifier_path(app.paths().exe_dir)) {
        candidates.push_back({sidecar->string(), {}});
    }
    if (auto script = script_form_candidate(photo_qc::scripts_dir_with(app, photo_qc::k_classifier_script),
                                            ScriptRunner{})) {
        candidates.push_back(std::move(*script));
    }
    return candidates;
}

std::string file_stem_string(const fs::path& path)
{
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return {};
    }
    return util::path_text(name.stem());
}

fs::path preview_path(const fs::path& folder, const fs::path& photo)
{
    return folder / (file_stem_string(photo) + ".jpg");
}

std::size_t count_jpg_previews(const fs::path& folder)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::size_t count = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".jpg") {
            ++count;
        }
    }
    return count;
}

std::vector<fs::path> missing_previews(const fs::path& folder, const std::vector<fs::path>& photos)
{
    std::vector<fs::path> missing;
    std::copy_if(photos.begin(), photos.end(), std::back_inserter(missing),
                 [&](const fs::path& photo) { return !file_exists(preview_path(folder, photo)); });
    return missing;
}

std::vector<std::string> existing_previews(const fs::path& folder, const std::vector<fs::path>& photos)
{
    std::vector<std::string> previews;
    for (const auto& photo : photos) {
        if (fs::path preview = preview_path(folder, photo); file_exists(preview)) {
            previews.push_back(preview.string());
        }
    }
    return previews;
}

void extract_previews(const std::string& exiftool, const fs::path& folder, const std::string& pattern,
                      std::string_view tag, const std::vector<fs::path>& photos,
                      const std::function<void(std::size_t)>& on_count)
{
    if (photos.empty()) {
        return;
    }
    const std::size_t chunk_size = (photos.size() + k_max_preview_workers - 1) / k_max_preview_workers;
    std::vector<std::vector<fs::path>> chunks;
    for (std::size_t start = 0; start < photos.size(); start += chunk_size) {
        auto first = photos.begin() + static_cast<std::ptrdiff_t>(start);
        auto last = photos.begin() + static_cast<std::ptrdiff_t>(std::min(photos.size(), start + chunk_size));
        chunks.emplace_back(first, last);
    }
    RunningWorkers running{chunks.size()};
    auto report = [&] {
        if (on_count) {
            on_count(count_jpg_previews(folder));
        }
    };
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        workers.emplace_back(
            [&, i] { preview_chunk_worker(exiftool, folder, pattern, tag, chunks[i], i, running); });
    }
    while (running.count > 0) {
        report();
        std::unique_lock lock(running.mutex);
        running.finished.wait_for(lock, k_preview_poll, [&] { return running.count == 0; });
    }
    report();
}

int preview_progress(std::size_t k, std::size_t n)
{
    // 1000 × (0.35 + 0.65 × 0.9 × k / n), in whole numbers so that k = n gives exactly 935.
    if (n == 0) {
        return 350;
    }
    auto value = 350 + (585 * static_cast<unsigned long long>(k)) / n;
    return static_cast<int>(std::min<unsigned long long>(value, 1000));
}

std::optional<SceneLabels> parse_scene_labels(std::string_view text)
{
    auto parsed = util::parse_json_strict(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    SceneLabels labels;
    for (const auto& [stem, image] : parsed->items()) {
        if (!image.is_object()) {
            return std::nullopt;
        }
        ImageLabels& entry = labels[stem];
        for (const auto& [label, confidence] : image.items()) {
            if (!confidence.is_number()) {
                return std::nullopt;
            }
            entry[label] = static_cast<float>(confidence.get<double>());
        }
    }
    return labels;
}

std::optional<SceneLabels> run_scene_classifier(const std::vector<ClassifierCandidate>& candidates,
                                                const std::vector<std::string>& previews,
                                                const fs::path& labels_path,
                                                std::chrono::milliseconds timeout, std::string* why)
{
    std::string last = "no classifier to run";
    for (const auto& candidate : candidates) {
        // A file an earlier candidate left must never be read as this one's answer.
        std::error_code ec;
        fs::remove(labels_path, ec);
        util::ProcessOptions run;
        run.program = candidate.program;
        run.args = candidate.leading_args;
        run.args.insert(run.args.end(), previews.begin(), previews.end());
        run.env["OUT"] = labels_path.string();
        run.timeout = timeout;
        auto result = util::run_process(run);
        if (!result) {
            util::log("categories", "scene classifier did not start: {}", result.error());
            last = fmt::format("{} did not start", candidate.program);
            continue;
        }
        if (result->timed_out) {
            util::log("categories", "scene classifier did not finish within {} s and was stopped",
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
            last = fmt::format("{} did not finish within {} s", candidate.program,
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
            continue;
        }
        if (!result->success()) {
            util::log("categories", "scene classifier failed: {}", util::to_valid_utf8(result->err));
            last = fmt::format(
                "{} failed ({})", candidate.program,
                result->output_exceeded
                    ? std::string("it wrote too much")
                    : util::wait_status_text(result->signal != 0 ? result->signal : result->exit_code << 8));
            continue;
        }
        auto text = util::read_file(labels_path);
        if (!text) {
            last = fmt::format("{} wrote no labels file", candidate.program);
            continue;
        }
        if (auto labels = parse_scene_labels(*text)) {
            return labels;
        }
        last = fmt::format("{} wrote a labels file that does not read as labels", candidate.program);
    }
    if (why != nullptr) {
        *why = std::move(last);
    }
    return std::nullopt;
}

std::optional<std::vector<ImageLabels>> label_representatives(const SceneTools& tools,
                                                              const std::vector<std::string>& representatives,
                                                              const SortProgress& progress)
{
    if (representatives.empty()) {
        return std::nullopt;
    }
    // Every way to no labels says why, once: the sort then rests on exposure alone.
    auto without_labels = [&](const std::string& why) -> std::optional<std::vector<ImageLabels>> {
        util::log("categories", "{} brackets are sorted by exposure alone: {}", representatives.size(), why);
        return std::nullopt;
    };
    auto candidates = tools.find_classifiers ? tools.find_classifiers() : std::vector<ClassifierCandidate>{};
    if (candidates.empty()) {
        return without_labels("no scene classifier was found");
    }
    if (!tools.exiftool) {
        return without_labels("ExifTool was not found");
    }
    auto folder = util::PrivateFolder::create(tools.temp_root, "palomex-import-previews-");
    if (!folder) {
        return without_labels(fmt::format("the previews folder could not be made: {}", folder.error()));
    }
    const fs::path& dir = folder->path();
    const std::size_t n = representatives.size();
    const SortProgress report = progress ? progress : [](int) {};
    auto photos = link_representatives(dir, representatives);
    const std::string pattern = pattern_text(dir);
    extract_previews(*tools.exiftool, dir, pattern, "-PreviewImage", photos,
                     [&](std::size_t k) { report(preview_progress(k, n)); });
    if (auto missing = missing_previews(dir, photos); !missing.empty()) {
        extract_previews(*tools.exiftool, dir, pattern, "-ThumbnailImage", missing, {});
    }
    auto previews = existing_previews(dir, photos);
    if (previews.empty()) {
        return without_labels("no photo gave a preview or a thumbnail");
    }
    report(k_classifier_progress);
    auto timeout = tools.classifier_base_timeout +
                   tools.classifier_timeout_per_image * static_cast<std::int64_t>(previews.size());
    std::string why;
    auto labels = run_scene_classifier(candidates, previews, dir / "labels.json", timeout, &why);
    if (!labels) {
        return without_labels(
            fmt::format("the scene classifier gave no labels for {} previews: {}", previews.size(), why));
    }
    std::vector<ImageLabels> found(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (auto it = labels->find(file_stem_string(preview_path(dir, photos[i]))); it != labels->end()) {
            found[i] = it->second;
        }
    }
    return found;
}

} // namespace services::categories
