// Windows: the folder lock is a named semaphore of count one, named after the folder's identity
// on its volume, so every spelling of the folder (letter case, short names, links) meets the same
// lock and nothing is written into the player's folder. The system destroys the semaphore with
// its last handle, so a process that ends, even by a crash, leaves nothing locked.
// The name is known to every program of the session: the semaphore is made accessible to the
// current user only, and one that another account made first (or that denies us) is refused
// rather than trusted.
#include "platform/folder_lock.hpp"

#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <cstdio>
#include <utility>
#include <vector>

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

// The current user's account, from the process token.
Outcome<std::vector<unsigned char>> current_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return failure(last_error());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool ok = size && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  const std::string error = ok ? std::string() : last_error();
  ::CloseHandle(token);
  if (!ok) return failure(error);
  return user;
}

PSID sid_of(std::vector<unsigned char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

constexpr const char* foreign_lock_text =
    "le verrou du dossier appartient à un autre compte; fermez les programmes lancés sous un "
    "autre utilisateur puis réessayez";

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
  auto user = current_user();
  if (!user) return failure(user.error());
  const PSID me = sid_of(*user);
  // Owned by this user, and only this user may use it.
  std::vector<unsigned char> acl_bytes(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                       ::GetLengthSid(me));
  auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
  SECURITY_DESCRIPTOR descriptor{};
  if (!::InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, SEMAPHORE_ALL_ACCESS, me) ||
      !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorOwner(&descriptor, me, FALSE))
    return failure(last_error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  const HANDLE semaphore = ::CreateSemaphoreW(&attributes, 1, 1, name);
  if (semaphore == nullptr) {
    if (::GetLastError() == ERROR_ACCESS_DENIED) return failure(foreign_lock_text);
    return failure(last_error());
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Made by someone else first: trusted only when it is ours.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR found = nullptr;
    const DWORD read = ::GetSecurityInfo(semaphore, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, &found);
    const bool ours = read == ERROR_SUCCESS && owner && ::EqualSid(owner, me);
    if (found) ::LocalFree(found);
    if (!ours) {
      ::CloseHandle(semaphore);
      return failure(foreign_lock_text);
    }
  }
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
