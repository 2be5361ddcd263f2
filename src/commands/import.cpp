/*
 * Turns the page's arguments into an ImportArgs and hands it to the import service in a task. The
 * request is read in full before the service is called, so a bad argument fails the command with
 * nothing started.
 */
#include "commands/import.hpp"

#include "commands/registry.hpp"
#include "services/import/import_run.hpp"

namespace commands {

namespace {

util::Result<util::Json> import_start(services::App& app, const ArgReader& args)
{
    services::import::ImportArgs run;
    run.selected_ids = PALOMEX_TRY(args.text_list("selectedIds"));
    const util::Json* routes = PALOMEX_TRY(args.value("routes"));
    // value() checks just that the key is there, so the shape is tested before items() reads it as
    // pairs of id and routes.
    if (!routes->is_object()) {
        return util::fail(args.invalid("routes", "expected an object"));
    }
    for (const auto& [id, value] : routes->items()) {
        auto read = services::routes::read_routes(value);
        // One unreadable entry fails the whole import, so no shoot goes ahead without its routes.
        if (!read) {
            return util::fail(args.invalid("routes", read.error()));
        }
        run.routes.emplace(id, std::move(*read));
    }
    // Null or absent gives an empty optional, which the import can tell apart from an empty list.
    run.misc_cluster_ids = PALOMEX_TRY(args.optional_text_list("miscClusterIds"));
    run.source_volumes = PALOMEX_TRY(args.optional_text_list("sourceVolumes"));
    run.edit_first = PALOMEX_TRY(args.boolean("editFirst"));
    PALOMEX_TRY_STATUS(services::import::import_start_body(app, std::move(run)));
    return nullptr;
}

} // namespace

void register_import_commands(Registry& registry)
{
    registry.add("import_start", Mode::task, import_start);
    // A command that answered as if it had cancelled would leave the user trusting a copy that
    // goes on.
    registry.add("import_cancel", Mode::spot,
                 [](services::App&, const ArgReader&) -> util::Result<util::Json> {
                     return util::fail("Cancelling an import isn't supported yet.");
                 });
}

} // namespace commands
