// POSIX platform files only: what they share (descriptors as owned handles, the text of an
// errno value).
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "core/outcome.hpp"
#include "platform/owned_handle.hpp"
#include "platform/system.hpp"

namespace platform {

// error_text() of an errno value.
inline std::string errno_text(int code) {
  return error_text(std::error_code(code, std::system_category()));
}

// error_text() of the calling thread's errno.
inline std::string last_error() { return errno_text(errno); }

// The descriptor a handle owns (-1 when it owns none).
inline int descriptor(const OwnedHandle& handle) { return static_cast<int>(handle.get()); }

// Writes all of `bytes` at the descriptor's position, going on after interruptions and short
// writes; the failure is the system's description.
Outcome<void> write_all(int fd, std::string_view bytes);

}  // namespace platform
