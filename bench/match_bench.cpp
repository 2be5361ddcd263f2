// The local match step over generated cards: 14 days, 300 bookings, and 1,000, 10,000 and
// 100,000 photos. Reports the time of the step and the memory it takes above what the
// process held before it (heap bytes counted here, and the resident-set peak).
//
//   make bench && build/bench/match_bench
#include "services/match/llm_review.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/core.h>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Bytes asked for and not yet freed, without the size headers. Atomic because operator new may be
// called from any thread, and constant-initialized, so allocations made before main are counted
// correctly too.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// fetch_add returns the old value, so adding bytes gives the level this allocation reached: 100
// live and 50 more is 150. The loop raises the peak to that level. When another thread changes the
// peak first, the failed exchange reloads it, and the loop ends once the peak is at least as high.
void note_alloc(std::size_t bytes)
{
    std::size_t now = g_live.fetch_add(bytes) + bytes;
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

} // namespace

// Each block carries its size in front, so that the count stays exact.
void* operator new(std::size_t bytes)
{
    // The header takes sizeof(std::max_align_t) bytes although only a size is stored, so that the
    // address handed out keeps the alignment callers of operator new may count on.
    auto* block = static_cast<std::size_t*>(std::malloc(bytes + sizeof(std::max_align_t)));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *block = bytes;
    note_alloc(bytes);
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

// Has to match operator new above, as it reads the size from the header in front of the block.
// Null has no header and must return before the step back. The standard array forms forward to
// these operators, so arrays are counted as well.
void operator delete(void* p) noexcept
{
    if (p == nullptr) {
        return;
    }
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    // The size must be read before the block is freed.
    g_live.fetch_sub(*block);
    std::free(block);
}

// The compiler may call this form when it knows the size. The header already holds it, so the
// argument is ignored.
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}

namespace {

using services::GeoPoint;
using services::MatchBooking;
using services::ScannedPhoto;

constexpr int k_days = 14;
constexpr int k_bookings = 300;
constexpr std::int64_t k_minute = 60'000;

// Picks a point in a square reaching radius_m each way, so a corner lies about 1.4 times as far
// out. A degree of latitude is taken as 111,195 m; one of longitude shrinks with the cosine of the
// latitude, to about 84 km at 40.7 degrees.
GeoPoint around(std::mt19937_64& rng, GeoPoint centre, double radius_m)
{
    std::uniform_real_distribution<double> d(-radius_m, radius_m);
    return {centre.lat + d(rng) / 111'195.0,
            centre.lng + d(rng) / (111'195.0 * std::cos(centre.lat * M_PI / 180))};
}

struct Card {
    std::vector<MatchBooking> bookings;
    std::vector<ScannedPhoto> photos;
};

// Bookings of the whole business (about 21 a day across a city); the photographer's card holds
// four shoots a day, GPS on six photos in ten, and a few photos taken on the road.
Card generate(std::size_t photo_count)
{
    // The fixed seed makes runs comparable. The bookings are drawn before any photo, so the three
    // card sizes get identical bookings. An extra draw anywhere changes everything drawn after it.
    std::mt19937_64 rng(20240506);
    const GeoPoint city{40.7128, -74.0060};
    const std::int64_t first_day = util::parse_datetime("2024-05-06T00:00:00");
    Card card;
    for (int i = 0; i < k_bookings; ++i) {
        int day = i % k_days;
        // Starts fall on whole minutes from 08:00 to 17:59 of the day, counted from the first
        // midnight; lengths below run from 60 to 119 minutes.
        std::int64_t start = first_day + day * 86'400'000LL + (8 * 60 + std::int64_t(rng() % 600)) * k_minute;
        MatchBooking b;
        b.id = fmt::format("bk{:03}", i);
        b.client_name = fmt::format("Client {}", i);
        b.address = fmt::format("{} Main St", i);
        b.start_ms = start;
        b.end_ms = start + (60 + std::int64_t(rng() % 60)) * k_minute;
        // Bookings 7, 27, 47 and so on, 15 in all, have no position, so the step also meets
        // bookings it can judge by time alone.
        if (i % 20 != 7) {
            auto p = around(rng, city, 20'000);
            b.lat = p.lat;
            b.lng = p.lng;
        }
        // The parent is 28 bookings back, which is the same day because days repeat after 14:
        // booking 33 points to bk005, both on day 5. The lower bound keeps the index from going
        // negative.
        if (i >= 2 * k_days && i % 10 == 3) {
            b.parent_id = card.bookings[std::size_t(i - 2 * k_days)].id;
        }
        card.bookings.push_back(std::move(b));
    }
    // Rounds down, so the card may fall slightly short of the request: 1,000 photos give 71 a day
    // and 994 in all.
    std::size_t per_day = photo_count / k_days;
    for (int day = 0; day < k_days; ++day) {
        std::vector<const MatchBooking*> todays;
        // The step of 28 picks four bookings of this day, for day 5 numbers 5, 33, 61 and 89, so a
        // booking and its parent can both be shot. The pointers stay valid because no booking is
        // added after this point.
        for (int i = day; i < k_bookings && todays.size() < 4; i += k_days * 2) {
            todays.push_back(&card.bookings[std::size_t(i)]);
        }
        // About 95 in 100 photos belong to shoots: 71 a day gives 67, then 16 for each of four
        // shoots.
        std::size_t per_shoot = per_day * 95 / 100 / todays.size();
        for (const MatchBooking* b : todays) {
            GeoPoint at = b->lat ? GeoPoint{*b->lat, *b->lng} : city;
            std::int64_t span = b->end_ms - b->start_ms;
            for (std::size_t k = 0; k < per_shoot; ++k) {
                ScannedPhoto p;
                p.name = fmt::format("IMG_{:06}.CR3", card.photos.size());
                p.path = "/media/card/DCIM/" + p.name;
                // Spaced evenly from the start, with the last photo before the end. Multiplying
                // before dividing keeps the milliseconds.
                p.captured_ms = b->start_ms + std::int64_t(k) * span / std::int64_t(per_shoot);
                if (rng() % 10 < 6) {
                    p.gps = around(rng, at, 30);
                }
                card.photos.push_back(std::move(p));
            }
        }
        // Fills up to the running total for the day, which also takes in what the divisions above
        // dropped: 64 shoot photos leave 7 for the road on a day of 71.
        while (card.photos.size() < std::size_t(day + 1) * per_day) {
            ScannedPhoto p;
            p.name = fmt::format("IMG_{:06}.CR3", card.photos.size());
            p.path = "/media/card/DCIM/" + p.name;
            p.captured_ms = first_day + day * 86'400'000LL + std::int64_t(rng() % 86'400'000);
            p.gps = around(rng, city, 25'000);
            card.photos.push_back(std::move(p));
        }
    }
    // The names keep the order of generation, but the list does not, so the step cannot rely on
    // photos arriving sorted by time.
    std::shuffle(card.photos.begin(), card.photos.end(), rng);
    return card;
}

// The field is given with its colon and must open the line. atol skips the blanks after it and
// stops at the unit; -1 means the field was not found.
long status_kib(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::string(field).size());
        }
    }
    return -1;
}

void reset_resident_peak()
{
    // Writing 5 sets the kernel's peak (VmHWM) back to the present resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
}

void run(std::size_t photo_count, int repeats)
{
    Card card = generate(photo_count);
    std::vector<double> times_ms;
    std::size_t heap_peak = 0;
    long rss_peak_kib = 0;
    std::size_t remaining = 0;
    for (int r = 0; r < repeats; ++r) {
        reset_resident_peak();
        long rss_before = status_kib("VmRSS:");
        std::size_t heap_before = g_live.load();
        // Starting the peak at the live count leaves out the card and everything else already
        // held, so the difference below belongs to the step.
        g_peak.store(heap_before);
        auto start = std::chrono::steady_clock::now();
        auto local = services::llm_review::match_locally(card.photos, card.bookings);
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Read while the result is still alive, so the peak includes it. It is freed at the end of
        // the round, before the next baseline is taken.
        heap_peak = std::max(heap_peak, g_peak.load() - heap_before);
        // Memory the allocator keeps after one round is already in the next baseline and can make
        // later rounds look cheaper, so the largest value is kept.
        rss_peak_kib = std::max(rss_peak_kib, status_kib("VmHWM:") - rss_before);
        remaining = local.remaining.size();
        times_ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    }
    std::sort(times_ms.begin(), times_ms.end());
    fmt::print(
        "{:>7} photos: median {:8.2f} ms  min {:8.2f} ms  heap peak {:7.2f} MB  resident peak +{:7.2f} MB  "
        "left for the service {}\n",
        photo_count, times_ms[times_ms.size() / 2], times_ms.front(), double(heap_peak) / 1e6,
        double(rss_peak_kib) * 1024 / 1e6, remaining);
}

} // namespace

int main()
{
    ::setenv("TZ", "America/New_York", 1);
    // The step logs every run it moves; those lines still cost their writes, but go nowhere.
    int null_fd = ::open("/dev/null", O_WRONLY);
    // If the open fails, the log lines go to the usual place and the benchmark still runs.
    if (null_fd >= 0) {
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
    fmt::print("local match step: {} days, {} bookings\n", k_days, k_bookings);
    run(1'000, 21);
    run(10'000, 21);
    // Fewer repeats for the largest card; both counts are odd, so the median is a true middle
    // value.
    run(100'000, 5);
    return 0;
}
