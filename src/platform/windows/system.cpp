// Windows: the running executable, file metadata, error descriptions and the long-path form every
// Windows platform file uses at its system calls.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/system.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/windows/native.hpp"

// The launcher runs from the player's game folder, where a client's manifest may place DLLs of
// the game's: no DLL of ours may come from there. For the executable's own imports (loaded
// before any code runs) the loader reads the search flags from the image's load configuration,
// which scripts/lib/set-dll-search-flags points at this block after the link (the linker of
// this toolchain has no option for it); the field the headers call Reserved1 is the loader's
// DependentLoadFlags. Every later load follows the process default, set before our other
// constructors run.
namespace {

constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 load_config() {
  IMAGE_LOAD_CONFIG_DIRECTORY64 config{};
  config.Size = sizeof config;
  config.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;
  return config;
}

__attribute__((constructor(101))) void search_dlls_in_the_system_folder_only() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

extern "C" __attribute__((used)) const IMAGE_LOAD_CONFIG_DIRECTORY64 launcher_load_config =
    load_config();

namespace platform {

namespace {

std::string utf8_of(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring system_path(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  // Short paths go to the system as they are, with its usual handling of '/', '.' and "..".
  if (native.size() < MAX_PATH - 12 || native.starts_with(L"\\\\?\\")) return native;
  std::filesystem::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code ignored;
    absolute = std::filesystem::absolute(path, ignored);
  }
  // The extended form turns off the system's own clean-up: separators, empty and "." pieces are
  // handled here.
  const std::wstring text = absolute.native();
  std::wstring out;
  std::size_t start = 0;
  if (text.starts_with(L"\\\\") || text.starts_with(L"//")) {
    out = L"\\\\?\\UNC";
    start = 2;
  } else {
    out = L"\\\\?\\" + text.substr(0, 2);  // the drive, "C:"
    start = 2;
  }
  std::vector<std::wstring> pieces;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring piece = text.substr(start, end - start);
    if (piece == L"..") {
      if (!pieces.empty()) pieces.pop_back();
    } else if (!piece.empty() && piece != L".") {
      pieces.push_back(std::move(piece));
    }
    start = end + 1;
  }
  for (const auto& piece : pieces) out += L"\\" + piece;
  return out;
}

Outcome<std::filesystem::path> current_executable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return failure(
          error_text(std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
    }
    // A full buffer means the path was cut: grow until it fits.
    if (n < buffer.size() && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      std::wstring text(buffer.data(), n);
      if (text.starts_with(L"\\\\?\\UNC\\")) {
        text = L"\\\\" + text.substr(8);
      } else if (text.starts_with(L"\\\\?\\")) {
        text = text.substr(4);
      }
      return std::filesystem::path(text);
    }
    if (buffer.size() >= 32768 * 2) {
      return failure(
          error_text(std::error_code(ERROR_INSUFFICIENT_BUFFER, std::system_category())));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<FileMetadata> metadata(const std::filesystem::path& path) {
  // Opening with no access right follows links, works on folders and shares with everyone.
  const OwnedHandle file = owned(::CreateFileW(
      system_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(native(file), &info)) return std::nullopt;
  FileMetadata m;
  m.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  m.is_regular = !m.is_directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  m.size = m.is_directory
               ? 0
               : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return m;
}

std::string error_text(const std::error_code& error) {
  std::string text;
  if (error.category() == std::system_category()) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
        nullptr);
    if (n > 0 && buffer) text = utf8_of(std::wstring_view(buffer, n));
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (text.empty()) text = error.message();
  return text + " (os error " + std::to_string(error.value()) + ")";
}

std::string last_error() {
  return error_text(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

}  // namespace platform
