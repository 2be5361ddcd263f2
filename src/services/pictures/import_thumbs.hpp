#pragma once

#include "services/pictures/preview_session.hpp"
#include "util/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace services {
class App;
}

// The small picture of the file just copied: made on a worker of its own that always takes
// the newest request, and sent to the page as "import:thumb".
namespace services::import_thumbs {

using Bytes = std::vector<std::uint8_t>;

struct ThumbRequest {
    std::string path;
    // Handed to the page unchanged.
    std::string file_name;
    bool is_video = false;
};

// A picture above this size is made smaller before it is sent.
inline constexpr std::size_t k_max_picture_bytes = 150'000;
// A picture-making child that runs longer is stopped; the file then has no picture.
inline constexpr std::chrono::seconds k_tool_timeout{20};
// A worker starts at most one picture in this time: the page shows the file just copied, and
// more pictures would only take the processor from the copy.
inline constexpr std::chrono::milliseconds k_picture_interval{250};
// The niceness of a worker and of the tools it starts: the pictures give way to the copy.
inline constexpr int k_worker_niceness = 10;

// One slot shared by a worker and its requesters: a request replaces any the worker has not
// taken yet.
struct ThumbMailbox {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<ThumbRequest> pending;
    bool open = true;
    std::chrono::milliseconds interval = k_picture_interval;
};

// The owner's handle on one worker thread. Leaving it unreleased releases it as
// stop_thumbnail_worker does.
class ThumbWorker {
  public:
    ThumbWorker() = default;
    ThumbWorker(ThumbWorker&&) noexcept = default;
    ThumbWorker& operator=(ThumbWorker&&) noexcept;
    ~ThumbWorker();

  private:
    std::shared_ptr<ThumbMailbox> m_box;
    std::thread m_thread;
    friend ThumbWorker start_thumbnail_worker(App& app, std::chrono::milliseconds interval);
    friend void request_thumbnail(ThumbWorker& worker, ThumbRequest request);
    friend void finish_thumbnail_worker(ThumbWorker& worker);
    friend void stop_thumbnail_worker(ThumbWorker& worker);
    void release(bool drop_pending);
};

// Starts a worker whose pictures go out through the application, one at most each `interval`
// and after a rest as long as the last one took (a release ends the wait at once), at the lower
// priority of k_worker_niceness and of the disk's best effort, which the tools it starts
// inherit.
ThumbWorker start_thumbnail_worker(App& app, std::chrono::milliseconds interval = k_picture_interval);
// Any thread: never waits for the picture; dropped once the worker is released.
void request_thumbnail(ThumbWorker& worker, ThumbRequest request);
// The end of a copy that went well: a pending request is served, then the thread has ended.
void finish_thumbnail_worker(ThumbWorker& worker);
// The end of a copy that failed: a pending request is dropped and only the one in hand (each
// child bounded by k_tool_timeout) is waited for.
void stop_thumbnail_worker(ThumbWorker& worker);

// The ffmpeg program, looked for once per process.
std::optional<std::string> ffmpeg_path();
// "/opt/homebrew/bin", "/usr/local/bin" and "/opt/local/bin", then the absolute entries of the
// search path (empty and relative ones skipped, so never the working folder); the first
// regular file named "ffmpeg" there that may be run.
std::optional<std::string> find_ffmpeg(std::string_view search_path);

// A frame of a clip as a JPEG 512 pixels wide: 2 seconds in, else its first frame.
std::optional<Bytes> clip_jpeg(const std::string& ffmpeg, const std::string& path);
// An image given as bytes (a preview, or a whole photo file) as a JPEG 320 pixels wide.
std::optional<Bytes> video_frame_jpeg(const std::string& ffmpeg, const Bytes& image);
// A photo's picture: its embedded preview, else the whole file re-encoded; above
// k_max_picture_bytes re-encoded smaller when that works. Without ffmpeg only the preview.
std::optional<Bytes> photo_jpeg(const std::optional<std::string>& ffmpeg, const std::string& path);
// The same, the preview asked of an ExifTool kept open (a worker's).
std::optional<Bytes> photo_jpeg(const std::optional<std::string>& ffmpeg, const std::string& path,
                                PreviewSession& previews);
// The picture as sent: above k_max_picture_bytes re-encoded when that works, else unchanged.
Bytes fit_picture(const std::optional<std::string>& ffmpeg, Bytes jpeg);

// A still picture ffmpeg reads (a JPEG, a TIFF, or the bytes of an embedded preview) as a JPEG
// whose long side is at most `long_side` pixels, never enlarged; none when ffmpeg makes none
// within k_tool_timeout.
std::optional<Bytes> still_jpeg(const std::string& ffmpeg, const std::string& path, int long_side);
std::optional<Bytes> still_jpeg(const std::string& ffmpeg, const Bytes& image, int long_side);

// The payload of "import:thumb": fileName, isVideo, and src as a JPEG data URL.
util::Json thumb_json(const ThumbRequest& request, const Bytes& jpeg);

} // namespace services::import_thumbs
