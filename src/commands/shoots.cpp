/*
 * Passes the listing and the creation of shoots to their services as task commands and answers
 * with what those return.
 */
#include "commands/shoots.hpp"

#include "commands/registry.hpp"
#include "services/account/provider.hpp"
#include "services/scan/shoot_create.hpp"

namespace commands {

namespace {

util::Result<util::Json> shoot_create(services::App& app, const ArgReader& args)
{
    std::string cluster_id = PALOMEX_TRY(args.text("clusterId"));
    services::provider::NewBooking booking;
    booking.address_line1 = PALOMEX_TRY(args.text("address"));
    // City, region and postal code may be null or absent; a missing address, client name or start
    // time fails before create_shoot is called. The message's `region` goes into the field
    // `state`.
    booking.city = PALOMEX_TRY(args.optional_text("city"));
    booking.state = PALOMEX_TRY(args.optional_text("region"));
    booking.postal_code = PALOMEX_TRY(args.optional_text("postalCode"));
    booking.client_name = PALOMEX_TRY(args.text("clientName"));
    booking.start_time = PALOMEX_TRY(args.text("startTime"));
    return services::shoot_create::create_shoot(app, cluster_id, booking);
}

} // namespace

void register_shoots_commands(Registry& registry)
{
    registry.add("shoots_list", Mode::task,
                 [](services::App& app, const ArgReader&) { return services::provider::shoots_list(app); });
    registry.add("shoot_create", Mode::task, shoot_create);
}

} // namespace commands
