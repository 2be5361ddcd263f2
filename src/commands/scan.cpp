/*
 * Starts scans, lists volumes and ejects one, all as task commands because the services may take
 * long. Starting and ejecting answer null on success and pass a failure on; listing answers with
 * the service's own result.
 */
#include "commands/scan.hpp"

#include "commands/registry.hpp"
#include "services/scan/scan_pipeline.hpp"
#include "services/scan/volumes.hpp"

namespace commands {

namespace {

util::Result<util::Json> scan_start(services::App& app, const ArgReader& args)
{
    auto volumes = PALOMEX_TRY(args.text_list("volumes"));
    // Required: a missing `fullScan` fails instead of falling back to a quick scan.
    bool full_scan = PALOMEX_TRY(args.boolean("fullScan"));
    using services::scan::ScanDepth;
    // The null answer is given only after run_scan has returned without a failure.
    PALOMEX_TRY_STATUS(
        services::scan::run_scan(app, volumes, full_scan ? ScanDepth::full : ScanDepth::quick));
    return nullptr;
}

util::Result<util::Json> eject_volume(services::App& app, const ArgReader& args)
{
    std::string path = PALOMEX_TRY(args.text("path"));
    PALOMEX_TRY_STATUS(services::volumes::eject_card(app, path));
    return nullptr;
}

} // namespace

void register_scan_commands(Registry& registry)
{
    registry.add("scan_start", Mode::task, scan_start);
    // These wait for a child (the iPhone helper, the eject), so they run off the main thread.
    registry.add("list_volumes", Mode::task,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     return services::volumes::list_volumes(app);
                 });
    registry.add("eject_volume", Mode::task, eject_volume);
}

} // namespace commands
