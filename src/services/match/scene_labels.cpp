#include "services/match/scene_labels.hpp"

#include "services/app/app.hpp"
#include "services/pictures/embedded_preview.hpp"
#include "services/tools/exiftool_location.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/temp_folder.hpp"
#include "util/unique_fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <fmt/core.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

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
// name from the card ever reaches ExifTool's argument files. Only a regular file of the card
// gets one: what has become a link since the card was walked could lead anywhere, and ExifTool
// would wait on a FIFO.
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
        if (fs::is_regular_file(fs::symlink_status(source, ec))) {
            fs::create_symlink(fs::absolute(source, ec), link, ec);
        }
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

void extract_chunk(const std::string& exiftool, const fs::path& folder, const std::string& pattern,
                   std::string_view tag, const std::vector<fs::path>& chunk, std::size_t index)
{
    const fs::path list = folder / fmt::format("frames-{}-{}.txt", tag, index);
    if (!write_argument_file(list, chunk)) {
        return;
    }
    util::ProcessOptions run;
    run.program = exiftool;
    run.args = {"-q", "-b", std::string(tag), "-w", pattern, "-@", list.string()};
    // It writes its previews to files and prints next to nothing, so only the whole run has a
    // limit; one that hangs leaves the rest of its chunk without a preview.
    run.timeout = k_preview_chunk_timeout;
    (void)util::run_process(run);
}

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

namespace {

// Copies a preview out of the photo where its tags say it lies, when the bytes there are a
// whole JPEG (they begin with its start marker and end with its end marker, padding aside).
// The photo is read only as a regular file of the card, never through a link or from a FIFO;
// the preview is written only as a new file, never through a link.
bool copy_embedded_jpeg(const std::string& photo, FileSpan span, const fs::path& out)
{
    auto in = util::open_regular_file(photo);
    if (!in) {
        return false;
    }
    std::string bytes(static_cast<std::size_t>(span.length), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n =
            ::pread(in->get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(span.offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string_view jpeg(bytes);
    while (!jpeg.empty() && jpeg.back() == '\0') {
        jpeg.remove_suffix(1);
    }
    if (!jpeg.starts_with("\xFF\xD8") || !jpeg.ends_with("\xFF\xD9")) {
        return false;
    }
    util::UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        return false;
    }
    if (!util::write_all(file.get(), jpeg)) {
        file.reset();
        std::error_code ec;
        fs::remove(out, ec);
        return false;
    }
    return true;
}

// What one chunk of representatives came to.
struct ChunkOutcome {
    std::size_t previews = 0;
    std::optional<SceneLabels> labels;
    std::string why;
};

// One chunk of the representatives, start to end: previews copied out where their place is
// known, the rest extracted by ExifTool (the preview, else another embedded JPEG), thumbnails
// (into their own folder, so that the progress counts previews only) for photos still without
// one, then the classifier over the chunk.
class LabelChunk {
  public:
    LabelChunk(const SceneTools& tools, const std::vector<ClassifierCandidate>& candidates,
               const fs::path& folder, std::size_t index)
        : m_tools(tools), m_candidates(candidates), m_folder(folder), m_index(index)
    {
    }

    void extract(const std::vector<std::string>& sources, const std::vector<fs::path>& photos,
                 const std::vector<std::optional<FileSpan>>& spans)
    {
        std::vector<fs::path> unread;
        for (std::size_t i = 0; i < photos.size(); ++i) {
            if (!spans[i] || !copy_embedded_jpeg(sources[i], *spans[i], preview_path(m_folder, photos[i]))) {
                unread.push_back(photos[i]);
            }
        }
        // Tried in turn on the photos still without a preview.
        for (std::string_view tag : exif_reader::k_dng_preview_tags) {
            if (unread.empty()) {
                break;
            }
            extract_chunk(*m_tools.exiftool, m_folder, pattern_text(m_folder), tag, unread, m_index);
            unread = missing_previews(m_folder, unread);
        }
        if (!unread.empty()) {
            const fs::path thumbs = m_folder / "thumbnails";
            std::error_code ec;
            fs::create_directory(thumbs, ec);
            extract_chunk(*m_tools.exiftool, m_folder, pattern_text(thumbs), "-ThumbnailImage", unread,
                          m_index);
        }
        for (const auto& photo : photos) {
            if (auto found = preview_of(photo)) {
                m_previews.push_back(found->string());
            }
        }
    }

    ChunkOutcome classify()
    {
        ChunkOutcome outcome;
        outcome.previews = m_previews.size();
        if (m_previews.empty()) {
            outcome.why = "no photo gave a preview or a thumbnail";
            return outcome;
        }
        auto timeout = m_tools.classifier_base_timeout +
                       m_tools.classifier_timeout_per_image * static_cast<std::int64_t>(m_previews.size());
        outcome.labels =
            run_scene_classifier(m_candidates, m_previews, m_folder / fmt::format("labels-{}.json", m_index),
                                 timeout, &outcome.why);
        return outcome;
    }

  private:
    std::optional<fs::path> preview_of(const fs::path& photo) const
    {
        for (const fs::path& place :
             {preview_path(m_folder, photo), preview_path(m_folder / "thumbnails", photo)}) {
            if (file_exists(place)) {
                return place;
            }
        }
        return std::nullopt;
    }

    const SceneTools& m_tools;
    const std::vector<ClassifierCandidate>& m_candidates;
    const fs::path& m_folder;
    std::size_t m_index;
    std::vector<std::string> m_previews;
};

// The chunks' labels for each representative, in order; none when no chunk gave labels. Every
// bracket left to exposure by a classifier that gave none is said in one line.
std::optional<std::vector<ImageLabels>>
merge_chunk_labels(const std::vector<ChunkOutcome>& outcomes, const std::vector<fs::path>& photos,
                   std::size_t chunk_size, const std::function<void(std::size_t, const std::string&)>& say)
{
    std::size_t previews = 0;
    std::size_t unlabelled = 0;
    std::size_t unlabelled_previews = 0;
    std::vector<std::string> whys;
    bool any = false;
    for (std::size_t c = 0; c < outcomes.size(); ++c) {
        const auto& outcome = outcomes[c];
        previews += outcome.previews;
        any = any || outcome.labels.has_value();
        if (!outcome.labels && outcome.previews > 0) {
            unlabelled += std::min(photos.size(), (c + 1) * chunk_size) - c * chunk_size;
            unlabelled_previews += outcome.previews;
            if (std::find(whys.begin(), whys.end(), outcome.why) == whys.end()) {
                whys.push_back(outcome.why);
            }
        }
    }
    if (previews == 0) {
        say(photos.size(), "no photo gave a preview or a thumbnail");
        return std::nullopt;
    }
    if (unlabelled > 0) {
        std::string why = whys.empty() ? std::string() : whys.front();
        for (std::size_t i = 1; i < whys.size(); ++i) {
            why += "; " + whys[i];
        }
        say(any ? unlabelled : photos.size(),
            fmt::format("the scene classifier gave no labels for {} previews: {}", unlabelled_previews, why));
    }
    if (!any) {
        return std::nullopt;
    }
    std::vector<ImageLabels> found(photos.size());
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const auto& labels = outcomes[i / chunk_size].labels;
        if (!labels) {
            continue;
        }
        if (auto it = labels->find(file_stem_string(photos[i])); it != labels->end()) {
            found[i] = it->second;
        }
    }
    return found;
}

template <class T> std::vector<T> slice(const std::vector<T>& all, std::size_t first, std::size_t last)
{
    return {all.begin() + static_cast<std::ptrdiff_t>(first),
            all.begin() + static_cast<std::ptrdiff_t>(last)};
}

} // namespace

std::optional<std::vector<ImageLabels>>
label_representatives(const SceneTools& tools, const std::vector<std::string>& representatives,
                      const SortProgress& progress, const std::vector<std::optional<FileSpan>>& spans)
{
    if (representatives.empty()) {
        return std::nullopt;
    }
    // Every way to no labels says why, once: the sort then rests on exposure alone.
    auto without_labels = [&](std::size_t brackets, const std::string& why) {
        util::log("categories", "{} brackets are sorted by exposure alone: {}", brackets, why);
    };
    auto candidates = tools.find_classifiers ? tools.find_classifiers() : std::vector<ClassifierCandidate>{};
    if (candidates.empty()) {
        without_labels(representatives.size(), "no scene classifier was found");
        return std::nullopt;
    }
    if (!tools.exiftool) {
        without_labels(representatives.size(), "ExifTool was not found");
        return std::nullopt;
    }
    auto folder = util::PrivateFolder::create(tools.temp_root, "palomex-import-previews-");
    if (!folder) {
        without_labels(representatives.size(),
                       fmt::format("the previews folder could not be made: {}", folder.error()));
        return std::nullopt;
    }
    const fs::path& dir = folder->path();
    const std::size_t n = representatives.size();
    const SortProgress report = progress ? progress : [](int) {};
    const auto photos = link_representatives(dir, representatives);
    std::vector<std::optional<FileSpan>> places = spans;
    places.resize(n);

    // Each chunk's classifier starts as soon as that chunk's previews are out, beside the
    // extraction of the others.
    const std::size_t chunk_size = (n + k_max_preview_workers - 1) / k_max_preview_workers;
    const std::size_t chunk_count = (n + chunk_size - 1) / chunk_size;
    std::vector<ChunkOutcome> outcomes(chunk_count);
    RunningWorkers extracting{chunk_count};
    {
        std::vector<std::jthread> workers;
        for (std::size_t c = 0; c < chunk_count; ++c) {
            workers.emplace_back([&, c] {
                const std::size_t first = c * chunk_size;
                const std::size_t last = std::min(n, first + chunk_size);
                LabelChunk chunk(tools, candidates, dir, c);
                bool extracted = false;
                try {
                    chunk.extract(slice(representatives, first, last), slice(photos, first, last),
                                  slice(places, first, last));
                    extracted = true;
                    extracting.lower();
                    outcomes[c] = chunk.classify();
                } catch (const std::exception& e) {
                    util::log("categories", "preview extraction failed: {}", e.what());
                    outcomes[c].why = e.what();
                    if (!extracted) {
                        extracting.lower();
                    }
                }
            });
        }
        while (extracting.count > 0) {
            report(preview_progress(count_jpg_previews(dir), n));
            std::unique_lock lock(extracting.mutex);
            extracting.finished.wait_for(lock, k_preview_poll, [&] { return extracting.count == 0; });
        }
        report(preview_progress(count_jpg_previews(dir), n));
        std::size_t previews = 0;
        for (const auto& photo : photos) {
            if (file_exists(preview_path(dir, photo)) ||
                file_exists(preview_path(dir / "thumbnails", photo))) {
                ++previews;
            }
        }
        if (previews > 0) {
            report(k_classifier_progress);
        }
    } // the classifiers of every chunk have ended here
    return merge_chunk_labels(outcomes, photos, chunk_size, without_labels);
}

} // namespace services::categories
