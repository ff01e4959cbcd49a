// Windows: the start-up thread with its own stack size.
#include "platform/thread.hpp"

#include <windows.h>

namespace platform {

namespace {

DWORD WINAPI run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  // The size reserves the address range; the system commits pages as the stack grows.
  const HANDLE thread =
      ::CreateThread(nullptr, stack_bytes, run_work, const_cast<std::function<void()>*>(&work),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return true;
}

}  // namespace platform
