/*
 * Hands every caller a reference to one static counter that starts at zero.
 */
#include "services/app/running_imports.hpp"

namespace services::import {

std::atomic<int>& imports_running()
{
    static std::atomic<int> count{0};
    return count;
}

} // namespace services::import
