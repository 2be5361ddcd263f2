#pragma once

namespace commands {

class Registry;

// The review's corrections of the held scan: `files_skip`, `files_reassign`,
// `files_set_category`, `cluster_assign`, `booking_reassign`, and `scan_cancel`.
void register_review_commands(Registry& registry);

} // namespace commands
