#pragma once

#include <functional>
#include <string_view>

namespace platform {

// Shows one desktop notification and returns at once; failures are ignored.
void show_notification(std::string_view title, std::string_view body);

// Tests replace the desktop with a recorder; an empty function restores the desktop.
using NotificationSink = std::function<void(std::string_view title, std::string_view body)>;
void set_notification_sink(NotificationSink sink);

} // namespace platform
