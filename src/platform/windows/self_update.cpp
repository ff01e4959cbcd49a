// Windows: the launcher updates itself in its own folder and stays portable. A running .exe can
// be renamed but not overwritten or deleted, so the hand-over takes two processes:
//  1. the old launcher writes the new executable beside itself under a temporary name, starts it
//     with the "open" action and `--finish-update <old path> <old pid>`, and ends with status 0;
//  2. the new one waits for the old process to end, moves the old file aside, takes its name,
//     removes the old file and starts again from the final name.
// Whatever fails on the way leaves the old launcher in place under its name and, once the
// failed process has ended, no temporary file (`--discard-update` asks the old launcher to
// remove what the new one could not remove while it was running).
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/self_update.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/path_text.hpp"
#include "platform/sync_files.hpp"
#include "platform/system.hpp"
#include "platform/windows/native.hpp"

namespace platform {

namespace {

constexpr const wchar_t* finish_option = L"--finish-update";
constexpr const wchar_t* discard_option = L"--discard-update";
// How long a hand-over waits for the other process to end.
constexpr DWORD hand_over_wait_ms = 60'000;
// Status of a new version that could not take the launcher's place.
constexpr int update_failed_status = 1;


// Starts `program` through the shell's "open" action with a normal window.
Outcome<void> open_program(const std::filesystem::path& program, const std::wstring& parameters) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  const std::wstring file = program.native();
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  const std::wstring folder = program.parent_path().native();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return failure(last_error());
  return {};
}

void wait_for_process(DWORD pid) {
  if (const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) {
    ::WaitForSingleObject(process, hand_over_wait_ms);
    ::CloseHandle(process);
  }
}

// Deletes a file that a process which just ended may still hold for a moment.
bool delete_soon(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::DeleteFileW(system_path(file).c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND)
      return true;
    ::Sleep(100);
  }
  return false;
}

// Renames a file, waiting a little when another program holds it: an antivirus scans a freshly
// written executable, and the file that just ended may still be held for a moment.
bool move(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), MOVEFILE_WRITE_THROUGH))
      return true;
    const DWORD error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED &&
        error != ERROR_LOCK_VIOLATION)
      return false;
    ::Sleep(100);
  }
  return false;
}

// The staged name of a new version of `launcher` written by the process `pid`.
std::wstring staged_name(const std::filesystem::path& launcher, DWORD pid) {
  return launcher.stem().wstring() + L".update-" + std::to_wstring(pid) + L".exe";
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Writes the new version under a name of its own and keeps it open, readable and runnable but
// neither writable nor removable by anyone, until the process started from it is running: what
// starts is what was verified. The name is created anew (never through a link someone left
// there), and the file read back through the handle kept open must be that very file, with one
// name only and the bytes written.
class StagedFile {
 public:
  void close() { (void)handle_.close(); }
  Outcome<void> write(const std::filesystem::path& path, std::string_view bytes) {
    const std::wstring name = system_path(path);
    // A stale file of that name (or a link planted there) goes as a name first.
    if (!::DeleteFileW(name.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
      return failure(last_error());
    OwnedHandle owned_out =
        owned(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!owned_out.valid()) return failure(last_error());
    const HANDLE out = native(owned_out);
    BY_HANDLE_FILE_INFORMATION written{};
    bool ok = ::GetFileInformationByHandle(out, &written) != FALSE;
    for (std::size_t done = 0; ok && done < bytes.size();) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
      DWORD wrote = 0;
      ok = ::WriteFile(out, bytes.data() + done, chunk, &wrote, nullptr) && wrote > 0;
      done += wrote;
    }
    ok = ok && ::FlushFileBuffers(out);
    const std::string write_error = ok ? std::string() : last_error();
    (void)owned_out.close();
    if (!ok) return failure(write_error);
    // Shared for reading (the system opens it so to start it) and nothing else.
    handle_ =
        owned(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle_.valid()) return failure(last_error());
    BY_HANDLE_FILE_INFORMATION kept{};
    if (!::GetFileInformationByHandle(native(handle_), &kept)) return failure(last_error());
    const std::string changed = "le fichier écrit a été remplacé ou lié ailleurs";
    if (kept.dwVolumeSerialNumber != written.dwVolumeSerialNumber ||
        kept.nFileIndexHigh != written.nFileIndexHigh ||
        kept.nFileIndexLow != written.nFileIndexLow || kept.nNumberOfLinks != 1 ||
        (kept.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return failure(changed);
    std::string read_back(bytes.size() + 1, '\0');
    std::size_t got = 0;
    for (DWORD n = 1; n > 0 && got < read_back.size(); got += n) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(read_back.size() - got, 1 << 20));
      if (!::ReadFile(native(handle_), read_back.data() + got, chunk, &n, nullptr))
        return failure(last_error());
    }
    if (got != bytes.size() || std::string_view(read_back.data(), got) != bytes)
      return failure(changed);
    return {};
  }

 private:
  OwnedHandle handle_;
};

// The new launcher's side. Returns the exit status of this process.
int finish_update(const std::filesystem::path& final_path, DWORD old_pid) {
  auto self = current_executable();
  const std::filesystem::path aside =
      final_path.parent_path() / (L"." + final_path.filename().wstring() + L".old-" +
                                  std::to_wstring(::GetCurrentProcessId()));
  const auto give_up = [&](bool restore) {
    if (restore) move(aside, final_path);
    // This file is running and cannot remove itself: the old launcher removes it once this
    // process has ended, and carries on as the player's launcher.
    std::wstring parameters = std::wstring(discard_option) + L" ";
    if (self) parameters += quoted_argument(self->native()) + L" ";
    parameters += std::to_wstring(::GetCurrentProcessId());
    (void)open_program(final_path, parameters);
    return update_failed_status;
  };
  if (!self) return update_failed_status;
  // Any local program could start the launcher with these arguments: only the staged file
  // that the launcher `old_pid` wrote beside itself takes that launcher's place, and nothing
  // else is moved or started.
  if (self->parent_path() != final_path.parent_path() ||
      !same_name(final_path.extension().wstring(), L".exe") ||
      !same_name(self->filename().wstring(), staged_name(final_path, old_pid)))
    return update_failed_status;
  wait_for_process(old_pid);
  if (!move(final_path, aside)) return give_up(false);
  if (!move(*self, final_path)) return give_up(true);
  delete_soon(aside);
  return open_program(final_path, {}) ? 0 : update_failed_status;
}

}  // namespace

Outcome<void> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp =
      target.parent_path() / (L"." + target.filename().wstring() + L".update");
  if (auto written = write_whole_file(temp, bytes); !written) {
    ::DeleteFileW(system_path(temp).c_str());
    return failure("Écriture de la nouvelle version échouée (" + path_text(temp) +
                   "): " + written.error());
  }
  if (!::MoveFileExW(system_path(temp).c_str(), system_path(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string error = last_error();
    ::DeleteFileW(system_path(temp).c_str());
    return failure("Remplacement du launcher échoué (" + path_text(target) + "): " + error);
  }
  return {};
}

Outcome<UpdateHandOff> install_launcher_update(std::string_view bytes, std::string_view) {
  auto executable = current_executable();
  if (!executable) return failure("Emplacement du launcher introuvable: " + executable.error());
  const std::filesystem::path staged =
      executable->parent_path() / staged_name(*executable, ::GetCurrentProcessId());
  StagedFile file;
  if (auto written = file.write(staged, bytes); !written) {
    file.close();
    ::DeleteFileW(system_path(staged).c_str());
    return failure("Écriture de la nouvelle version échouée (" + path_text(staged) +
                   "): " + written.error());
  }
  const std::wstring parameters = std::wstring(finish_option) + L" " +
                                  quoted_argument(executable->native()) + L" " +
                                  std::to_wstring(::GetCurrentProcessId());
  if (auto started = open_program(staged, parameters); !started) {
    file.close();
    ::DeleteFileW(system_path(staged).c_str());
    return failure("Lancement de la nouvelle version échoué (" + path_text(staged) +
                   "): " + started.error());
  }
  return UpdateHandOff::process_must_exit;
}

std::optional<int> finish_launcher_update() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!arguments) return std::nullopt;
  std::vector<std::wstring> args(arguments, arguments + count);
  ::LocalFree(arguments);
  if (args.size() != 4) return std::nullopt;
  const DWORD pid = static_cast<DWORD>(std::wcstoul(args[3].c_str(), nullptr, 10));
  if (args[1] == finish_option) return finish_update(std::filesystem::path(args[2]), pid);
  if (args[1] == discard_option) {
    // The failed new version has handed the launcher back; remove it once it has ended, then
    // start normally.
    wait_for_process(pid);
    const std::filesystem::path staged(args[2]);
    // Only a staged update beside this launcher is removed.
    const auto self = current_executable();
    if (self && staged.parent_path() == self->parent_path() &&
        staged.filename().wstring().starts_with(self->stem().wstring() + L".update-"))
      delete_soon(staged);
  }
  return std::nullopt;
}

}  // namespace platform
