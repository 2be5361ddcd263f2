#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Embedded previews for a run of photos through one ExifTool kept open between them, so that
// each photo costs one request and not the start of a Perl program.
namespace services::import_thumbs {

class PreviewSession {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // Nothing runs until the first request. Each request gets `timeout`; an ExifTool that
    // overruns it, dies or writes more than a preview can be is stopped, and the next request
    // starts a new one.
    explicit PreviewSession(std::string program, std::chrono::milliseconds timeout);
    ~PreviewSession();
    PreviewSession(const PreviewSession&) = delete;
    PreviewSession& operator=(const PreviewSession&) = delete;

    // The same answer as exif_reader::embedded_preview: the photo's ThumbnailImage, or for a
    // ".dng" its PreviewImage; none without one. A path an argument file cannot carry as it
    // stands goes to a separate ExifTool run.
    std::optional<Bytes> embedded_preview(const std::string& path);

    // The process answering now, or -1.
    pid_t pid() const { return m_pid; }

  private:
    // One request's answer: the bytes before the end marker, or none; `ended` when the
    // process closed its output (died) instead of answering.
    struct Reply {
        std::optional<std::string> bytes;
        bool ended = false;
    };
    std::optional<Bytes> ask(const std::string& tag, const std::string& path);
    Reply exchange(const std::string& tag, const std::string& path);
    bool start();
    // Asks it to end (else kills it at once) and waits for it.
    void stop(bool ask_first);

    std::string m_program;
    std::chrono::milliseconds m_timeout;
    pid_t m_pid = -1;
    int m_to_child = -1;
    int m_from_child = -1;
    unsigned long m_next = 0;
};

} // namespace services::import_thumbs
