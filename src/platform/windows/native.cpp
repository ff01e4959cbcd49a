/*
 * Tests and closes owned Windows handles, and loops over WriteFile until a whole buffer is
 * written.
 */
#include "platform/windows/native.hpp"

#include <algorithm>
#include <utility>

namespace platform {

bool OwnedHandle::valid() const noexcept {
  return get() != 0 && get() != reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

bool OwnedHandle::close() noexcept {
  // Read before the exchange empties stored_, so a second close finds nothing owned and returns
  // true.
  const bool owns = valid();
  // stored_ is the handle value plus one: 9 means handle 8.
  const auto value = std::exchange(stored_, 0) - 1;
  return !owns || ::CloseHandle(reinterpret_cast<HANDLE>(value)) != 0;
}

Outcome<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in a 32-bit DWORD, so 3 GiB takes at least three passes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return failure(last_error());
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace platform
