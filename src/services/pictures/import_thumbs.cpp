#include "services/pictures/import_thumbs.hpp"

#include "services/app/app.hpp"
#include "services/pictures/embedded_preview.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::import_thumbs {

namespace {

constexpr std::array<std::string_view, 3> k_fixed_places = {"/opt/homebrew/bin/ffmpeg",
                                                            "/usr/local/bin/ffmpeg", "/opt/local/bin/ffmpeg"};
// A picture of one frame is far below this; more means the child is not making one.
constexpr std::size_t k_output_cap = 32 * 1024 * 1024;

bool runnable_file(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<Bytes> run_for_jpeg(const std::string& ffmpeg, std::vector<std::string> args,
                                  std::optional<std::string> input)
{
    util::ProcessOptions run;
    run.program = ffmpeg;
    run.args = std::move(args);
    // The runner feeds the input while it drains the output, so neither pipe can stall.
    run.stdin_data = std::move(input);
    run.timeout = k_tool_timeout;
    run.output_cap = k_output_cap;
    auto result = util::run_process(run);
    if (!result || result->timed_out || result->output_exceeded || result->out.empty()) {
        return std::nullopt;
    }
    return Bytes(result->out.begin(), result->out.end());
}

// The worker's ExifTool, started at its first photo and ended with the worker.
class WorkerPreviews {
  public:
    PreviewSession* get()
    {
        if (!m_session) {
            auto program = exif_reader::exiftool_path();
            if (!program) {
                return nullptr;
            }
            m_session.emplace(*program, k_tool_timeout);
        }
        return &*m_session;
    }

  private:
    std::optional<PreviewSession> m_session;
};

std::optional<Bytes> picture_of(const ThumbRequest& request, WorkerPreviews& previews)
{
    auto ffmpeg = ffmpeg_path();
    if (request.is_video) {
        if (!ffmpeg) {
            util::log("import", "no picture of {}: ffmpeg is not installed", request.file_name);
            return std::nullopt;
        }
        return clip_jpeg(*ffmpeg, request.path);
    }
    if (PreviewSession* session = previews.get()) {
        return photo_jpeg(ffmpeg, request.path, *session);
    }
    return photo_jpeg(ffmpeg, request.path);
}

// The calling thread, and every child it starts from now on, yields the processor and the
// disk to the rest of this process.
void lower_thread_priority()
{
    auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, thread, k_worker_niceness);
    // The lowest level of the best-effort class; an idle class could starve the pictures.
    constexpr int k_ioprio_who_process = 1;
    constexpr int k_ioprio_class_best_effort = 2;
    constexpr int k_ioprio_class_shift = 13;
    (void)::syscall(SYS_ioprio_set, k_ioprio_who_process, thread,
                    (k_ioprio_class_best_effort << k_ioprio_class_shift) | 7);
}

void serve(App& app, const std::shared_ptr<ThumbMailbox>& box)
{
    lower_thread_priority();
    WorkerPreviews previews;
    auto next_start = std::chrono::steady_clock::now();
    while (true) {
        ThumbRequest request;
        {
            std::unique_lock lock(box->mutex);
            box->wake.wait_until(lock, next_start, [&] { return !box->open; });
            box->wake.wait(lock, [&] { return box->pending || !box->open; });
            if (!box->pending) {
                return;
            }
            request = std::move(*box->pending);
            box->pending.reset();
        }
        auto started = std::chrono::steady_clock::now();
        try {
            if (auto jpeg = picture_of(request, previews)) {
                app.emit("import:thumb", thumb_json(request, *jpeg));
            }
        } catch (const std::exception&) {
            // A missing picture is the only sign of a failed one.
        }
        // The next one after the interval, and never before the worker has rested as long as
        // this one took (up to a second): pictures take at most half of a processor from the
        // copy, yet keep coming after one that was slow.
        auto ended = std::chrono::steady_clock::now();
        auto rest = std::min<std::chrono::steady_clock::duration>(ended - started, std::chrono::seconds(1));
        next_start = std::max(started + box->interval, ended + rest);
    }
}

std::vector<std::string> with_input(std::vector<std::string> head, const std::string& path)
{
    // "file:" keeps a path that begins with "-" or names a protocol from being read otherwise.
    head.insert(head.end(), {"-i", "file:" + path, "-vframes", "1", "-vf", "scale=512:-1", "-f", "image2pipe",
                             "-vcodec", "mjpeg", "-q:v", "5", "pipe:1"});
    return head;
}

} // namespace

ThumbWorker& ThumbWorker::operator=(ThumbWorker&& other) noexcept
{
    if (this != &other) {
        release(true);
        m_box = std::move(other.m_box);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

ThumbWorker::~ThumbWorker()
{
    release(true);
}

void ThumbWorker::release(bool drop_pending)
{
    if (m_box) {
        {
            std::lock_guard lock(m_box->mutex);
            m_box->open = false;
            if (drop_pending) {
                m_box->pending.reset();
            }
        }
        m_box->wake.notify_all();
        m_box.reset();
    }
    // The thread emits through the application, so it is never left running past its owner.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

ThumbWorker start_thumbnail_worker(App& app, std::chrono::milliseconds interval)
{
    ThumbWorker worker;
    worker.m_box = std::make_shared<ThumbMailbox>();
    worker.m_box->interval = interval;
    worker.m_thread = std::thread([&app, box = worker.m_box] { serve(app, box); });
    return worker;
}

void request_thumbnail(ThumbWorker& worker, ThumbRequest request)
{
    if (!worker.m_box) {
        return;
    }
    {
        std::lock_guard lock(worker.m_box->mutex);
        if (!worker.m_box->open) {
            return;
        }
        worker.m_box->pending = std::move(request);
    }
    worker.m_box->wake.notify_all();
}

void finish_thumbnail_worker(ThumbWorker& worker)
{
    worker.release(false);
}

void stop_thumbnail_worker(ThumbWorker& worker)
{
    worker.release(true);
}

std::optional<std::string> find_ffmpeg(std::string_view search_path)
{
    for (std::string_view place : k_fixed_places) {
        if (runnable_file(place)) {
            return std::string(place);
        }
    }
    for (std::string_view entry : util::split_runs(search_path, ':')) {
        // A relative entry would look in the working folder.
        if (!entry.starts_with('/')) {
            continue;
        }
        fs::path candidate = fs::path(entry) / "ffmpeg";
        if (runnable_file(candidate)) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> ffmpeg_path()
{
    static const std::optional<std::string> found = [] {
        const char* path = std::getenv("PATH");
        return find_ffmpeg(path != nullptr ? path : "");
    }();
    return found;
}

std::optional<Bytes> clip_jpeg(const std::string& ffmpeg, const std::string& path)
{
    if (auto jpeg = run_for_jpeg(ffmpeg, with_input({"-ss", "2"}, path), std::nullopt)) {
        return jpeg;
    }
    // A clip shorter than 2 seconds has no frame there; its first frame stands in.
    return run_for_jpeg(ffmpeg, with_input({}, path), std::nullopt);
}

std::optional<Bytes> video_frame_jpeg(const std::string& ffmpeg, const Bytes& image)
{
    return run_for_jpeg(ffmpeg,
                        {"-v", "error", "-i", "pipe:0", "-vf", "scale=320:-1", "-f", "image2pipe", "-vcodec",
                         "mjpeg", "-q:v", "6", "pipe:1"},
                        std::string(image.begin(), image.end()));
}

namespace {

// The photo chain with the preview from `preview`.
std::optional<Bytes> photo_chain(const std::optional<std::string>& ffmpeg, const std::string& path,
                                 std::optional<Bytes> jpeg)
{
    if (!jpeg) {
        if (!ffmpeg) {
            util::log("import", "no picture of {}: it has no preview and ffmpeg is not installed",
                      util::path_text(fs::path(path).filename()));
            return std::nullopt;
        }
        auto whole = util::read_file(path);
        if (!whole) {
            return std::nullopt;
        }
        jpeg = video_frame_jpeg(*ffmpeg, Bytes(whole->begin(), whole->end()));
        if (!jpeg) {
            return std::nullopt;
        }
    }
    return fit_picture(ffmpeg, std::move(*jpeg));
}

} // namespace

std::optional<Bytes> photo_jpeg(const std::optional<std::string>& ffmpeg, const std::string& path)
{
    return photo_chain(ffmpeg, path, exif_reader::embedded_preview(path));
}

std::optional<Bytes> photo_jpeg(const std::optional<std::string>& ffmpeg, const std::string& path,
                                PreviewSession& previews)
{
    return photo_chain(ffmpeg, path, previews.embedded_preview(path));
}

namespace {

std::vector<std::string> still_args(const std::string& input, int long_side)
{
    std::string scale = fmt::format("scale='min({0},iw)':'min({0},ih)':force_original_aspect_ratio=decrease:"
                                    "force_divisible_by=2",
                                    long_side);
    return {"-v", "error",      "-i",      input,   "-vframes", "1", "-vf",   scale,
            "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v",     "4", "pipe:1"};
}

} // namespace

std::optional<Bytes> still_jpeg(const std::string& ffmpeg, const std::string& path, int long_side)
{
    // "file:" keeps a path that begins with "-" or names a protocol from being read otherwise.
    return run_for_jpeg(ffmpeg, still_args("file:" + path, long_side), std::nullopt);
}

std::optional<Bytes> still_jpeg(const std::string& ffmpeg, const Bytes& image, int long_side)
{
    return run_for_jpeg(ffmpeg, still_args("pipe:0", long_side), std::string(image.begin(), image.end()));
}

Bytes fit_picture(const std::optional<std::string>& ffmpeg, Bytes jpeg)
{
    if (jpeg.size() > k_max_picture_bytes && ffmpeg) {
        if (auto smaller = video_frame_jpeg(*ffmpeg, jpeg)) {
            return std::move(*smaller);
        }
    }
    return jpeg;
}

util::Json thumb_json(const ThumbRequest& request, const Bytes& jpeg)
{
    util::Json payload = util::Json::object();
    payload["fileName"] = request.file_name;
    payload["isVideo"] = request.is_video;
    payload["src"] = "data:image/jpeg;base64," + util::base64(jpeg);
    return payload;
}

} // namespace services::import_thumbs
