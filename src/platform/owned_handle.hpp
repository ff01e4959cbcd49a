// A system handle owned by one object: a descriptor on POSIX, a HANDLE on Windows, held as an
// integer so that the topic headers stay free of system headers. What counts as empty and how a
// handle closes is the system's (posix/native.cpp, windows/native.cpp); the platform files reach
// the native value through their native.hpp.
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(std::intptr_t value) noexcept : stored_(value + 1) {}
  OwnedHandle(OwnedHandle&& other) noexcept : stored_(std::exchange(other.stored_, 0)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      (void)close();
      stored_ = std::exchange(other.stored_, 0);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { (void)close(); }

  // False for the system's empty values (Windows has two: null and INVALID_HANDLE_VALUE).
  bool valid() const noexcept;
  // The native value; -1 when the handle owns nothing.
  std::intptr_t get() const noexcept { return stored_ - 1; }
  // Closes now, so that a failure to flush can be reported: false when the system reports one.
  // The handle is given up either way and never closed twice.
  bool close() noexcept;

 private:
  // The value plus one, so that a handle that owns nothing (-1, also Windows' INVALID_HANDLE_VALUE)
  // is all zero bits: GCC 12 takes a -1 left in std::expected's storage by a move for a pointer
  // that the string alternative would free, and refuses the build (-Wfree-nonheap-object).
  std::intptr_t stored_ = 0;
};

}  // namespace platform
