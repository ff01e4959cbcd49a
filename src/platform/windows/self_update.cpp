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

bool move(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                       MOVEFILE_WRITE_THROUGH) != 0;
}

// The new launcher's side. Returns the exit status of this process.
int finish_update(const std::filesystem::path& final_path, DWORD old_pid) {
  wait_for_process(old_pid);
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
  if (!self) return give_up(false);
  // Only a launcher in this very folder is replaced.
  if (self->parent_path() != final_path.parent_path()) return give_up(false);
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
      executable->parent_path() / (executable->stem().wstring() + L".update-" +
                                   std::to_wstring(::GetCurrentProcessId()) + L".exe");
  if (auto written = write_whole_file(staged, bytes); !written) {
    ::DeleteFileW(system_path(staged).c_str());
    return failure("Écriture de la nouvelle version échouée (" + path_text(staged) +
                   "): " + written.error());
  }
  const std::wstring parameters = std::wstring(finish_option) + L" " +
                                  quoted_argument(executable->native()) + L" " +
                                  std::to_wstring(::GetCurrentProcessId());
  if (auto started = open_program(staged, parameters); !started) {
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
