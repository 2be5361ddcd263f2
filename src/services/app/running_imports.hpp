#pragma once

#include <atomic>

// How many imports are running, process-wide: each import holds a place in the count from its
// first step to its end, and in-house editing starts no run while any does.
namespace services::import {

// Any thread.
std::atomic<int>& imports_running();

} // namespace services::import
