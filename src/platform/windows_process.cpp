// Windows: the game is a native program. Built only for Windows targets.
#include <windows.h>

#include "platform/platform.hpp"

namespace platform {

Outcome<void> start_detached(const std::filesystem::path& program,
                             const std::filesystem::path& working_directory) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION created{};
  // The absolute program path keeps the system from searching for it anywhere else; a null
  // command line gives the program no arguments.
  if (!::CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, TRUE, 0, nullptr,
                        working_directory.c_str(), &startup, &created)) {
    return failure(
        error_text(std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
  }
  ::CloseHandle(created.hThread);
  ::CloseHandle(created.hProcess);
  return {};
}

}  // namespace platform
