#include "support/scoped_process_state.hpp"

#include <cstdlib>
#include <ctime>

namespace testing_support {

ScopedTimeZone::ScopedTimeZone(const std::string& zone)
{
    if (const char* before = std::getenv("TZ")) {
        m_before = before;
    }
    set(zone);
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (m_before) {
        ::setenv("TZ", m_before->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

void ScopedTimeZone::set(const std::string& zone)
{
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
}

ScopedWorkingFolder::ScopedWorkingFolder(const std::filesystem::path& folder)
    : m_before(std::filesystem::current_path())
{
    std::filesystem::current_path(folder);
}

ScopedWorkingFolder::~ScopedWorkingFolder()
{
    std::error_code ignored;
    std::filesystem::current_path(m_before, ignored);
}

} // namespace testing_support
