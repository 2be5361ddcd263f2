/*
 * Fetches bookings from the service for two uses, matching photos by capture time and listing
 * shoots on the page, and adds new bookings. Both uses take the stored key, work out a date window
 * and go through `fetch_bookings`, which turns every outcome into bookings or a typed failure.
 * They treat return visits differently: `bookings_for_times` keeps them as candidates of their
 * own, while `shoot_list_items` folds them into their parent. `shoots_list` also records each
 * booking's folders in the shared app state, under its lock.
 */
#include "services/account/provider.hpp"

#include "services/app/app.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/service/service_call.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <limits>
#include <map>

namespace services::provider {

namespace {

constexpr std::int64_t k_day_ms = 86'400'000;
// The matching window reaches further back than forward: 14 days before the earliest capture, 2
// days after the latest.
constexpr std::int64_t k_before_capture_ms = 14 * k_day_ms;
constexpr std::int64_t k_after_capture_ms = 2 * k_day_ms;
constexpr std::int64_t k_list_past_ms = 90 * k_day_ms;
constexpr std::int64_t k_list_future_ms = 30 * k_day_ms;

std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t out = 0;
    // Addition can only overflow when both numbers have the same sign, so the sign of `b` alone
    // tells which limit was passed. The lowest value plus -14 days stays the lowest value and does
    // not wrap to a far future date.
    if (__builtin_add_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

// The diagnostic files hold client names and addresses: private to this user, and written so
// that a planted link cannot redirect them. A failed write changes nothing else.
void write_diagnostic(App& app, std::string_view name, std::string_view content)
{
    platform::write_diagnostics(app.paths(), name, content);
}

// The return visits of each parent in the fetch: their start times, and the counts of the
// first visit with the largest total.
struct Visits {
    std::map<std::string, std::vector<std::string>> start_times;
    std::map<std::string, Lanes> lanes;
};

Visits gather_visits(const std::vector<ApiBooking>& bookings, const BookingIndex& index)
{
    Visits visits;
    for (const auto& b : bookings) {
        // This test also guarantees that `parent_booking_id` is set, which the dereference below
        // relies on.
        if (!index.parent_in_fetch(b)) {
            continue;
        }
        const std::string& parent = *b.parent_booking_id;
        visits.start_times[parent].push_back(b.start_time);
        if (b.lane_counts) {
            // A new entry starts with all counts at zero, so a parent whose visits report only
            // zeros still gets an entry, and the page sees zeros and not null. The strict
            // comparison keeps the first of equals: totals of 5, 9 and 9 keep the second visit's
            // counts.
            Lanes& best = visits.lanes[parent];
            if (b.lane_counts->total() > best.total()) {
                best = *b.lane_counts;
            }
        }
    }
    for (auto& [parent, times] : visits.start_times) {
        // Sorted as text, not as parsed times.
        std::sort(times.begin(), times.end());
    }
    return visits;
}

util::Json shoot_item(const ApiBooking& b, const Visits& visits)
{
    util::Json item = util::Json::object();
    item["id"] = b.id;
    item["startTime"] = b.start_time;
    item["address"] = address_text(b);
    item["clientName"] = client_name(b);
    item["status"] = b.status ? util::Json(*b.status) : util::Json(nullptr);
    // Only the presence of `paid_at` counts; its text is not looked at.
    item["paid"] = b.paid_at.has_value();
    auto times = visits.start_times.find(b.id);
    item["returnVisits"] =
        times == visits.start_times.end() ? util::Json::array() : util::Json(times->second);
    // The booking's own counts win even when a visit has larger ones; the visits' counts are used
    // only when the booking has none, and null means that neither has.
    if (b.lane_counts) {
        item["lanes"] = lanes_json(*b.lane_counts);
    } else if (auto lanes = visits.lanes.find(b.id); lanes != visits.lanes.end()) {
        item["lanes"] = lanes_json(lanes->second);
    } else {
        item["lanes"] = nullptr;
    }
    return item;
}

void remember_folders(App& app, const std::vector<ApiBooking>& bookings)
{
    // Holds the lock for the whole batch, so a reader that takes it never sees half a fetch.
    // Bookings from earlier fetches stay, and a repeated id takes the later booking's paths even
    // if they are empty, unlike in `BookingIndex`. A visit is stored with its own paths, not its
    // parent's.
    auto folders = app.app_state().booking_folders.lock();
    for (const auto& b : bookings) {
        (*folders)[b.id] =
            BookingFolder{b.dropbox_folder_path.value_or(""), b.dropbox_source_path.value_or("")};
    }
}

} // namespace

service::CallResult<std::vector<ApiBooking>> fetch_bookings(App& app, std::string_view api_key,
                                                            std::string_view start_date,
                                                            std::string_view end_date,
                                                            std::chrono::milliseconds limit)
{
    service::Call call;
    call.path = "/api/external/bookings";
    call.timeout = limit;
    call.query = {
        {"start_date", std::string(start_date)}, {"end_date", std::string(end_date)}, {"limit", "500"}};
    call.api_key = std::string(api_key);
    auto reply = service::send(app, call);
    if (!reply) {
        return service::transport_failure(reply.error());
    }
    // Tested before the general status check, so that a refused key is reported as an expired
    // sign-in and not as a service error.
    if (reply->status == 401 || reply->status == 403) {
        return service::fail(service::FailureKind::auth_expired, std::string(service::k_expired_sign_in),
                             reply->status);
    }
    if (!service::is_success(reply->status)) {
        return service::fail(service::FailureKind::service_error,
                             fmt::format("Failed to fetch bookings ({})", reply->status), reply->status);
    }
    // Invalid bytes are replaced first, so the diagnostic file and the parser work on the same
    // text. The file is written before parsing, which leaves the reply there to look at even when
    // it cannot be read.
    std::string body = util::to_valid_utf8(reply->body);
    write_diagnostic(app, "ve-zedovi-bookings.json", body);
    auto bookings = read_booking_response(body);
    if (!bookings) {
        return service::parse_failure(bookings.error());
    }
    return std::move(*bookings);
}

std::pair<std::string, std::string> capture_date_window(const std::vector<std::int64_t>& capture_ms)
{
    std::int64_t earliest = 0;
    std::int64_t latest = 0;
    // Without captures both ends stay at 0, and the window is the one around 1970-01-01: from
    // 1969-12-18 to 1970-01-03.
    if (!capture_ms.empty()) {
        auto [lo, hi] = std::minmax_element(capture_ms.begin(), capture_ms.end());
        earliest = *lo;
        latest = *hi;
    }
    return {util::format_date_utc(saturating_add(earliest, -k_before_capture_ms)),
            util::format_date_utc(saturating_add(latest, k_after_capture_ms))};
}

service::CallResult<std::vector<BookingCandidate>>
bookings_for_times(App& app, const std::vector<std::int64_t>& capture_ms)
{
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return service::fail(service::FailureKind::signed_out, "Not logged in");
    }
    // The dates are in UTC here, while `shoots_list` uses local dates.
    auto [start, end] = capture_date_window(capture_ms);
    write_diagnostic(app, "ve-zedovi-query.txt", fmt::format("start_date={}&end_date={}", start, end));
    std::vector<ApiBooking> bookings = PALOMEX_TRY(fetch_bookings(app, key, start, end));
    // Built from the whole fetch before the loop, since a visit may come before its parent in the
    // list.
    BookingIndex index(bookings);
    std::vector<BookingCandidate> candidates;
    for (const auto& b : bookings) {
        // A visit whose parent is not in the fetch cannot borrow a folder path, so it is kept only
        // when it has its own. A visit whose parent is present passes even without one, because
        // `make_candidate` asks the parent.
        bool orphan_visit = b.parent_booking_id && !index.contains(*b.parent_booking_id);
        // A called-off shoot takes no photos: nothing is matched to it or moved to it.
        if ((orphan_visit && !b.dropbox_folder_path) || is_cancelled(b)) {
            continue;
        }
        candidates.push_back(make_candidate(b, index));
    }
    return candidates;
}

util::Json new_booking_body(const NewBooking& booking)
{
    // A sorted map, so the keys go out in byte order whatever order they are set in.
    std::map<std::string, std::string> fields = {
        {"address_line1", booking.address_line1},
        {"client_name", booking.client_name},
        {"notes", "Added from the DE zarevovo"},
        {"start_time", booking.start_time},
    };
    // An absent optional field is left out of the body altogether, not sent as null.
    if (booking.city) {
        fields["city"] = *booking.city;
    }
    if (booking.postal_code) {
        fields["postal_code"] = *booking.postal_code;
    }
    if (booking.state) {
        fields["state"] = *booking.state;
    }
    util::Json body = util::Json::object();
    for (auto& [key, value] : fields) {
        body[key] = std::move(value);
    }
    return body;
}

util::Result<CreatedBooking> read_created_booking(std::string_view text)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "an object with `booking`"));
    // The id and start time sit inside `booking`; a reply without that object, or without either
    // text, fails.
    const util::Json* booking = PALOMEX_TRY(util::get_object(reply, "booking"));
    CreatedBooking created;
    created.id = PALOMEX_TRY(util::get_string(*booking, "id"));
    created.start_time = PALOMEX_TRY(util::get_string(*booking, "start_time"));
    return created;
}

service::CallResult<CreatedBooking> create_booking(App& app, std::string_view api_key,
                                                   const NewBooking& booking)
{
    service::Call call;
    call.method = "POST";
    call.path = "/api/external/bookings";
    call.body = new_booking_body(booking);
    call.api_key = std::string(api_key);
    auto reply = service::send(app, call);
    if (!reply) {
        return service::transport_failure(reply.error());
    }
    // Cleaned before the status is checked, because the failure message below quotes the body as
    // well.
    std::string body = util::to_valid_utf8(reply->body);
    if (!service::is_success(reply->status)) {
        return service::fail(service::status_failure(reply->status),
                             fmt::format("Could not add the shoot ({}): {}", reply->status, body),
                             reply->status);
    }
    // A failure here comes after a 2xx status, so the service may already hold the booking
    // although the caller gets an error.
    auto created = read_created_booking(body);
    if (!created) {
        return service::parse_failure(created.error());
    }
    return std::move(*created);
}

util::Json shoot_list_items(const std::vector<ApiBooking>& bookings)
{
    BookingIndex index(bookings);
    Visits visits = gather_visits(bookings, index);
    std::vector<std::pair<std::int64_t, util::Json>> items;
    for (const auto& b : bookings) {
        // A visit whose parent is in the fetch shows only through the parent's `returnVisits`. One
        // whose parent lies outside the window is listed as a shoot of its own, or it would not
        // appear at all.
        if (!index.parent_in_fetch(b)) {
            items.emplace_back(util::parse_datetime(b.start_time), shoot_item(b, visits));
        }
    }
    // Newest first by parsed start time, which is worked out once per item. The stable sort keeps
    // the service's order among shoots that start at the same moment.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    util::Json list = util::Json::array();
    for (auto& [start, item] : items) {
        list.push_back(std::move(item));
    }
    return list;
}

service::CallResult<util::Json> shoots_list(App& app)
{
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return service::fail(service::FailureKind::signed_out, "Not logged in");
    }
    std::int64_t now = app.clock().now_ms();
    std::string start = util::format_date_local(saturating_add(now, -k_list_past_ms));
    std::string end = util::format_date_local(saturating_add(now, k_list_future_ms));
    std::vector<ApiBooking> bookings = PALOMEX_TRY(fetch_bookings(app, key, start, end));
    // Folders are remembered from the raw fetch, before visits are folded away, so a visit's
    // folders can be looked up by its own id too.
    remember_folders(app, bookings);
    return shoot_list_items(bookings);
}

} // namespace services::provider
