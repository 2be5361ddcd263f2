// Who is at the desktop where no display answers: nobody, whatever DISPLAY says.
#include "platform/desktop_activity.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// Sets DISPLAY (none: unsets it) for the life of the guard.
class ScopedDisplayVariable {
  public:
    explicit ScopedDisplayVariable(const char* display)
    {
        if (const char* before = std::getenv("DISPLAY")) {
            m_before = before;
        }
        if (display) {
            ::setenv("DISPLAY", display, 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }
    ~ScopedDisplayVariable()
    {
        if (m_before) {
            ::setenv("DISPLAY", m_before->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }
    ScopedDisplayVariable(const ScopedDisplayVariable&) = delete;
    ScopedDisplayVariable& operator=(const ScopedDisplayVariable&) = delete;

  private:
    std::optional<std::string> m_before;
};

TEST(DesktopActivityWithoutDisplay, NobodyIsThereWhenNoDisplayAnswers)
{
    auto desktop = platform::make_desktop_activity();
    for (const char* display : {static_cast<const char*>(nullptr), "", ":4711", "not a display"}) {
        ScopedDisplayVariable scoped(display);
        EXPECT_EQ(desktop->current(), std::nullopt) << (display ? display : "unset");
    }
}

} // namespace
