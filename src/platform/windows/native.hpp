// Windows platform files only: what they share (handles as owned handles, the form in which a
// path is handed to the system, command-line quoting, the text of the last system error).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/outcome.hpp"
#include "platform/owned_handle.hpp"

namespace platform {

// `path` as given when it is short; past the classic 260-character limit, its extended form
// (\\?\C:\... or \\?\UNC\server\...) with every separator a backslash and empty, "." and ".."
// pieces resolved, since the system no longer cleans that form up itself.
std::wstring system_path(const std::filesystem::path& path);

// One argument of a command line, quoted as CommandLineToArgvW reads it back.
std::wstring quoted_argument(const std::wstring& argument);

// error_text() of the calling thread's GetLastError().
std::string last_error();

// Ownership of `handle`; either of the system's empty values (null, INVALID_HANDLE_VALUE) gives
// a handle that owns nothing.
inline OwnedHandle owned(HANDLE handle) {
  return OwnedHandle(reinterpret_cast<std::intptr_t>(handle));
}

// The HANDLE an owned handle holds.
inline HANDLE native(const OwnedHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// Writes all of `bytes` at the handle's position, in pieces the system takes; the failure is the
// system's description.
Outcome<void> write_all(HANDLE file, std::string_view bytes);

}  // namespace platform
