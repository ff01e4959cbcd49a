// The MSVC run-time pieces that the WebView2 SDK's static loader (an MSVC library) calls, for a
// mingw-w64 link. Nothing else uses them.
#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

extern "C" {

// Stack protection of MSVC code: the cookie is compared with itself on return.
std::uintptr_t __security_cookie = 0x2B992DDFA232ull;
void __security_check_cookie(std::uintptr_t cookie) {
  if (cookie != __security_cookie) std::abort();
}

// Control-flow guard dispatch: the call target is in rax; no guard checks here.
void launcher_guard_dispatch();
__asm__(
    ".text\n"
    ".globl launcher_guard_dispatch\n"
    "launcher_guard_dispatch:\n"
    "  jmp *%rax\n");
void* __guard_dispatch_icall_fptr = reinterpret_cast<void*>(&launcher_guard_dispatch);

// Thread-safe local statics. MSVC code reads a per-thread epoch through the TLS directory
// (SECREL to the start of .tls): a guard greater than it sends the thread through
// _Init_thread_header. The variable sits in the image's TLS template (mingw's .tls section,
// between _tls_start and _tls_end) and is never written: every thread keeps INT_MIN, so every
// check takes the locked path below, which is correct, merely slower, and the loader runs a
// handful of times per process. Guards hold 0 (not begun), -1 (being built) or an epoch above
// INT_MIN (done).
__attribute__((section(".tls$VOR"), used)) int _Init_thread_epoch = INT_MIN;

}  // extern "C"

namespace {
SRWLOCK init_lock = SRWLOCK_INIT;
CONDITION_VARIABLE init_done = CONDITION_VARIABLE_INIT;
int last_epoch = INT_MIN;
}  // namespace

extern "C" void _Init_thread_header(int* guard) {
  AcquireSRWLockExclusive(&init_lock);
  while (*guard == -1) SleepConditionVariableSRW(&init_done, &init_lock, INFINITE, 0);
  if (*guard == 0) *guard = -1;  // this thread builds it; the caller sees -1
  ReleaseSRWLockExclusive(&init_lock);
}

extern "C" void _Init_thread_footer(int* guard) {
  AcquireSRWLockExclusive(&init_lock);
  *guard = ++last_epoch;
  ReleaseSRWLockExclusive(&init_lock);
  WakeAllConditionVariable(&init_done);
}

extern "C" void _Init_thread_abort(int* guard) {
  AcquireSRWLockExclusive(&init_lock);
  *guard = 0;
  ReleaseSRWLockExclusive(&init_lock);
  WakeAllConditionVariable(&init_done);
}

// std::nothrow and operator new(size, nothrow) under their MSVC names.
extern "C" const unsigned char msvc_std_nothrow __asm__("\"?nothrow@std@@3Unothrow_t@1@B\"") = 0;
extern "C" void* msvc_new_nothrow(std::size_t size,
                                  const void*) __asm__("\"??2@YAPEAX_KAEBUnothrow_t@std@@@Z\"");
extern "C" void* msvc_new_nothrow(std::size_t size, const void*) {
  return ::operator new(size, std::nothrow);
}
