#pragma once

namespace commands {

class Registry;

// shoot_thumbs, thumb_prefetch and thumb_get.
void register_thumbnails_commands(Registry& registry);

} // namespace commands
