/*
 * Each guard saves one piece of process-wide state in its constructor and puts it back in its
 * destructor. Nested guards of one kind must therefore end in reverse order.
 */
#include "support/scoped_process_state.hpp"

#include <cstdlib>
#include <ctime>

namespace testing_support {

ScopedTimeZone::ScopedTimeZone(const std::string& zone)
{
    // Copied into a string, since setenv may invalidate the pointer getenv returned. An unset TZ
    // leaves m_before empty, which differs from an empty zone.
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
    // The overload with an error code keeps a vanished folder from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::current_path(m_before, ignored);
}

ScopedDefaultSignal::ScopedDefaultSignal(int signal) : m_signal(signal)
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(m_signal, &fallback, &m_before);
}

ScopedDefaultSignal::~ScopedDefaultSignal()
{
    ::sigaction(m_signal, &m_before, nullptr);
}

} // namespace testing_support
