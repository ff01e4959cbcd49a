/*
 * Finds the per-user data folder and saves files so that a reader of the target name meets either
 * the old content or the complete new one. A save writes a temporary beside the target, flushes
 * it, closes it and only then renames it over the target; that order is what protects the old
 * file.
 */
#include "platform/user_files.hpp"

#include "platform/system.hpp"
#include "platform/windows/native.hpp"
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>

namespace platform {

namespace {

// A name of its own for each writer: two launchers saving at once never share a temporary.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  // The process id separates launchers and the counter separates saves within one. The first save
  // of "a.json" by process 4120 goes to ".a.json.4120-0.tmp". Staying in the target's folder keeps
  // the rename on one volume.
  static std::atomic<unsigned> counter{0};
  wchar_t suffix[48];
  std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L".%lu-%u.tmp",
                static_cast<unsigned long>(::GetCurrentProcessId()), counter.fetch_add(1));
  return target.parent_path() / (L"." + target.filename().wstring() + suffix);
}

}  // namespace

// The same call and flags as the window's webview data folder, so both name one folder.
Outcome<std::filesystem::path> user_data_folder(std::string_view identifier) {
  PWSTR local = nullptr;
  const HRESULT found =
      ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
  // The buffer has to be released on failure as well as on success; CoTaskMemFree accepts null.
  if (FAILED(found)) {
    ::CoTaskMemFree(local);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(found));
    return failure(std::string("dossier des données locales introuvable (") + code + ")");
  }
  std::filesystem::path folder(local);
  ::CoTaskMemFree(local);
  // Going through u8string makes the path read the identifier as UTF-8 and not in the system's
  // narrow code page. The joined folder is not created here.
  return folder / std::filesystem::path(std::u8string(identifier.begin(), identifier.end()));
}

Outcome<void> replace_file_durably(const std::filesystem::path& target, std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) return failure(error_text(error));

  const std::filesystem::path temporary = temporary_beside(target);
  const std::wstring temporary_name = system_path(temporary);
  // CREATE_NEW fails if the name is already taken, so a leftover is never overwritten. No sharing
  // keeps other programs out until the close.
  OwnedHandle file = owned(::CreateFileW(temporary_name.c_str(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return failure(last_error());
  // The error text arrives ready-made, so the clean-up calls cannot change it. The close comes
  // first because a file opened without sharing cannot be deleted.
  const auto abandon = [&](std::string text) -> Outcome<void> {
    file.close();
    ::DeleteFileW(temporary_name.c_str());
    return failure(std::move(text));
  };
  if (auto written = write_all(native(file), bytes); !written) return abandon(written.error());
  // Flushed before the rename, so that the new name cannot reach the disk ahead of its content.
  if (!::FlushFileBuffers(native(file))) return abandon(last_error());
  if (!file.close()) return abandon(last_error());
  // Write-through: the rename is on disk when the call returns.
  if (!::MoveFileExW(temporary_name.c_str(), system_path(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return abandon(last_error());
  }
  return {};
}

}  // namespace platform
