#include "commands/scan.hpp"

#include "commands/registry.hpp"
#include "services/scan/scan_pipeline.hpp"
#include "services/scan/volumes.hpp"

namespace commands {

namespace {

util::Result<util::Json> scan_start(services::App& app, const ArgReader& args)
{
    auto volumes = PALOMEX_TRY(args.text_list("volumes"));
    bool full_scan = PALOMEX_TRY(args.boolean("fullScan"));
    using services::scan::ScanDepth;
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
    registry.add("list_volumes", Mode::spot,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     return services::volumes::list_volumes(app);
                 });
    registry.add("eject_volume", Mode::spot, eject_volume);
}

} // namespace commands
