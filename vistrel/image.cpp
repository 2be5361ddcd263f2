#include "image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

namespace vistrel {

namespace {

// The whole content of a regular file; none for anything else. Opening without blocking keeps
// a FIFO given as an argument from stalling the run.
std::optional<std::string> read_regular_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break; // the file shrank meanwhile
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

struct TjHandle {
    tjhandle handle = tjInitDecompress();
    ~TjHandle()
    {
        if (handle != nullptr) {
            tjDestroy(handle);
        }
    }
};

// The decoder's scale for an image `width` wide: the smallest of 1/8, 1/4, 1/2 and 1/1 that
// keeps `min_width` pixels, else 1/1. These have the decoder's fast paths; the others don't.
tjscalingfactor choose_scale(int width, int min_width)
{
    tjscalingfactor best{1, 1};
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (int i = 0; factors != nullptr && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        const bool halving = f.num == 1 && (f.denom == 2 || f.denom == 4 || f.denom == 8);
        if (!halving || TJSCALED(width, f) < min_width) {
            continue;
        }
        if (TJSCALED(width, f) < TJSCALED(width, best)) {
            best = f;
        }
    }
    return best;
}

} // namespace

std::optional<RgbImage> load_jpeg(const std::string& path, int min_width)
{
    auto bytes = read_regular_file(path);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    // One decoder serves the whole run.
    static TjHandle decoder;
    if (decoder.handle == nullptr) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    const auto size = static_cast<unsigned long>(bytes->size());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(decoder.handle, data, size, &width, &height, &subsampling, &colourspace) != 0 ||
        width <= 0 || height <= 0) {
        return std::nullopt;
    }
    const tjscalingfactor scale = choose_scale(width, min_width);
    RgbImage image;
    image.width = TJSCALED(width, scale);
    image.height = TJSCALED(height, scale);
    image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
    int rc = tjDecompress2(decoder.handle, data, size, image.pixels.data(), image.width, 0, image.height,
                           TJPF_RGB, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
    // A damaged tail still leaves a usable picture; only a real error loses the image.
    if (rc != 0 && tjGetErrorCode(decoder.handle) != TJERR_WARNING) {
        return std::nullopt;
    }
    return image;
}

} // namespace vistrel
