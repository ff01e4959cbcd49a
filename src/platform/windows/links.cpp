// Windows: the shell's handler for the address's scheme. Built only for Windows targets.
// windows.h first: shellapi.h needs its declarations.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/links.hpp"

#include <string>

#include "platform/system.hpp"

namespace platform {

namespace {

std::wstring wide(const std::string& utf8) {
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

Outcome<void> open_with_default_handler(const std::string& url) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  const std::wstring target = wide(url);
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    return failure(
        error_text(std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
  }
  return {};
}

}  // namespace platform
