/*
 * Serves shoot thumbnails and single-file previews as task commands. Prefetch and get both take
 * file indices and the ExifTool path, which is asked for anew on each call.
 */
#include "commands/thumbnails.hpp"

#include "commands/registry.hpp"
#include "services/scan/edit_thumbs.hpp"
#include "services/scan/exif_reader.hpp"

namespace commands {

namespace {

util::Result<util::Json> shoot_thumbs(services::App& app, const ArgReader& args)
{
    std::vector<std::string> ids = PALOMEX_TRY(args.text_list("bookingIds"));
    return services::edit_thumbs::shoot_thumbs(app, ids);
}

util::Result<util::Json> thumb_prefetch(services::App& app, const ArgReader& args)
{
    std::vector<std::uint64_t> indices = PALOMEX_TRY(args.index_list("indices"));
    // The null answer below doesn't tell which previews were made.
    services::edit_thumbs::prefetch(app, indices, services::exif_reader::exiftool_path());
    return nullptr;
}

util::Result<util::Json> thumb_get(services::App& app, const ArgReader& args)
{
    std::uint64_t index = PALOMEX_TRY(args.index("index"));
    auto bytes = services::edit_thumbs::preview(app, index, services::exif_reader::exiftool_path());
    // No preview is answered as null, not as a failure, so the caller must expect either null or
    // bytes.
    if (!bytes) {
        return nullptr;
    }
    return util::bytes_value(std::move(*bytes));
}

} // namespace

void register_thumbnails_commands(Registry& registry)
{
    registry.add("shoot_thumbs", Mode::task, shoot_thumbs);
    registry.add("thumb_prefetch", Mode::task, thumb_prefetch);
    // Runs ExifTool, so it runs off the main thread.
    registry.add("thumb_get", Mode::task, thumb_get);
}

} // namespace commands
