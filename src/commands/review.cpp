/*
 * Corrects the held scan through five message handlers and registers them with a sixth name that
 * only answers null. A handler reads its arguments by key, then hands them with the App's state to
 * the function of the same name in services::review, whose result becomes the answer. All six are
 * spot commands, run on the spot by dispatch, so slow work here would hold up the thread that
 * dispatches.
 */
#include "commands/review.hpp"

#include "commands/registry.hpp"
#include "services/app/app.hpp"
#include "services/scan/review.hpp"

namespace commands {

namespace {

// Each answers true when it changed the held result and false when nothing matched; only
// decoding the arguments can fail, before any table is touched.
util::Result<util::Json> files_skip(services::App& app, const ArgReader& args)
{
    auto indices = PALOMEX_TRY(args.index_list("fileIndices"));
    return services::review::files_skip(app.app_state(), indices);
}

util::Result<util::Json> files_reassign(services::App& app, const ArgReader& args)
{
    // PALOMEX_TRY returns at the first failure, so with both keys bad the answer names only
    // `fileIndices`.
    auto indices = PALOMEX_TRY(args.index_list("fileIndices"));
    auto to_booking = PALOMEX_TRY(args.text("toBookingId"));
    return services::review::files_reassign(app.app_state(), indices, to_booking);
}

util::Result<util::Json> files_set_category(services::App& app, const ArgReader& args)
{
    auto indices = PALOMEX_TRY(args.index_list("fileIndices"));
    auto category = PALOMEX_TRY(args.text("category"));
    return services::review::files_set_category(app.app_state(), indices, category);
}

util::Result<util::Json> cluster_assign(services::App& app, const ArgReader& args)
{
    auto cluster_id = PALOMEX_TRY(args.text("clusterId"));
    auto booking = PALOMEX_TRY(args.text("bookingId"));
    return services::review::cluster_assign(app.app_state(), cluster_id, booking);
}

util::Result<util::Json> booking_reassign(services::App& app, const ArgReader& args)
{
    // Both ids are plain strings, so the compiler would not notice them swapped in the call below;
    // keep the order from, then to.
    auto from = PALOMEX_TRY(args.text("fromBookingId"));
    auto to = PALOMEX_TRY(args.text("toBookingId"));
    return services::review::booking_reassign(app.app_state(), from, to);
}

} // namespace

void register_review_commands(Registry& registry)
{
    registry.add("files_skip", Mode::spot, files_skip);
    registry.add("files_reassign", Mode::spot, files_reassign);
    registry.add("files_set_category", Mode::spot, files_set_category);
    registry.add("cluster_assign", Mode::spot, cluster_assign);
    registry.add("booking_reassign", Mode::spot, booking_reassign);
    // It stops nothing: a running scan still ends with its own event.
    registry.add("scan_cancel", Mode::spot,
                 [](services::App&, const ArgReader&) -> util::Result<util::Json> { return nullptr; });
}

} // namespace commands
