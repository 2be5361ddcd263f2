#pragma once

namespace services {

// The scan and review tables, each behind its own lock.
struct AppState {};

} // namespace services
