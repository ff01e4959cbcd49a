// Windows: the folder lock is a named semaphore of count one, named after the folder's identity
// on its volume, so every spelling of the folder (letter case, short names, links) meets the same
// lock and nothing is written into the player's folder. The system destroys the semaphore with
// its last handle, so a process that ends, even by a crash, leaves nothing locked.
#include "platform/folder_lock.hpp"

#include <windows.h>

#include <cstdio>
#include <utility>

#include "platform/system.hpp"
#include "platform/windows/native.hpp"

namespace platform {

namespace {

// The semaphore goes back to its count of one before its handle closes: another process may
// hold the same semaphore open, and it must find the folder free.
void release(OwnedHandle& semaphore) {
  if (semaphore.valid()) ::ReleaseSemaphore(native(semaphore), 1, nullptr);
  (void)semaphore.close();
}

}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept = default;

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release(handle_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

FolderLock::~FolderLock() { release(handle_); }

Outcome<std::optional<FolderLock>> try_lock_folder(const std::filesystem::path& folder) {
  const HANDLE dir = ::CreateFileW(system_path(folder).c_str(), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return failure(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(dir, &info);
  const std::string identity_error = known ? std::string() : last_error();
  ::CloseHandle(dir);
  if (!known) return failure(identity_error);

  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"Local\\vortelund-folder-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  const HANDLE semaphore = ::CreateSemaphoreW(nullptr, 1, 1, name);
  if (semaphore == nullptr) return failure(last_error());
  // Not a mutex: a mutex lets the thread that owns it in again, and two procedures on one
  // thread must exclude each other too.
  const DWORD waited = ::WaitForSingleObject(semaphore, 0);
  if (waited == WAIT_TIMEOUT) {
    ::CloseHandle(semaphore);
    return std::optional<FolderLock>();
  }
  if (waited != WAIT_OBJECT_0) {
    const std::string error = last_error();
    ::CloseHandle(semaphore);
    return failure(error);
  }
  FolderLock lock;
  lock.handle_ = owned(semaphore);
  return std::optional<FolderLock>(std::move(lock));
}

}  // namespace platform
