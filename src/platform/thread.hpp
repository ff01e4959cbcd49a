// Start-up: a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Runs `work` on a new thread whose stack has `stack_bytes`, and waits for it to end. False when
// no such thread can be created (the work did not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace platform
