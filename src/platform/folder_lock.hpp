// Exclusive work on a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/outcome.hpp"
#include "platform/owned_handle.hpp"

namespace platform {

// Held while one install or update works on a folder; released when destroyed, and by the
// system when the process ends, so a crash never leaves the folder locked.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  ~FolderLock();

 private:
  friend Outcome<std::optional<FolderLock>> try_lock_folder(const std::filesystem::path&);
  OwnedHandle handle_;
};

// The file through which Linux locks a folder (Windows writes nothing into the folder).
inline constexpr std::string_view folder_lock_name = ".vortelund.lock";

// The lock, or none when another holder (in this process or another one) has it; a failure
// when the folder cannot be opened.
Outcome<std::optional<FolderLock>> try_lock_folder(const std::filesystem::path& folder);

}  // namespace platform
