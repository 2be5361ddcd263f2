#include "commands/qc.hpp"

#include "commands/registry.hpp"
#include "services/qc/shoot_delivery.hpp"
#include "services/qc/shoot_export.hpp"

namespace commands {

namespace {

// The star rating an export takes when the page names none.
constexpr std::uint8_t k_default_min_stars = 2;

util::Result<util::Json> qc_export_shoot(services::App& app, const ArgReader& args)
{
    auto min_stars = PALOMEX_TRY(args.optional_byte("minStars")).value_or(k_default_min_stars);
    bool dry_run = PALOMEX_TRY(args.boolean("dryRun"));
    auto collection = PALOMEX_TRY(args.optional_text("collection"));
    auto exported = PALOMEX_TRY(services::photo_qc::export_shoot(app, min_stars, dry_run, collection));
    return services::photo_qc::to_json(exported);
}

util::Result<util::Json> qc_deliver_shoot(services::App& app, const ArgReader& args)
{
    auto booking_id = PALOMEX_TRY(args.text("bookingId"));
    auto expected = PALOMEX_TRY(args.optional_u32("expected"));
    auto folder = PALOMEX_TRY(args.optional_text("folder"));
    bool require_payment = PALOMEX_TRY(args.optional_boolean("requirePayment")).value_or(true);
    std::optional<std::filesystem::path> folder_path;
    if (folder) {
        folder_path = *folder;
    }
    auto delivered = PALOMEX_TRY(
        services::photo_qc::deliver_shoot(app, booking_id, expected, require_payment, folder_path));
    return services::photo_qc::to_json(delivered);
}

} // namespace

void register_qc_commands(Registry& registry)
{
    registry.add("qc_export_shoot", Mode::task, qc_export_shoot);
    registry.add("qc_deliver_shoot", Mode::task, qc_deliver_shoot);
}

} // namespace commands
