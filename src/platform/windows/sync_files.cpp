// Windows side of the client file synchronisation facts.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/sync_files.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/windows/native.hpp"

namespace platform {

namespace {

// Sharing all three modes lets an open succeed while another program is reading or writing the
// file, and lets others rename or delete it while the handle is held.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Outcome<std::string> read_whole_file(const std::filesystem::path& path) {
  OwnedHandle file = owned(::CreateFileW(system_path(path).c_str(), GENERIC_READ, share_all,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return failure(last_error());
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    // At the end of the file ReadFile succeeds with a count of zero, which is what ends the loop.
    // A failure halfway drops the bytes gathered so far, so a caller gets the whole content or an
    // error.
    if (!::ReadFile(native(file), buffer, sizeof buffer, &n, nullptr)) return failure(last_error());
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

// CREATE_ALWAYS empties an existing file at the open, before the first byte is written, so a
// failure after that point leaves it empty or partly written.
Outcome<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnedHandle file = owned(::CreateFileW(system_path(path).c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return failure(last_error());
  if (auto written = write_all(native(file), bytes); !written) return written;
  // Closing by hand turns a failed close into an error for the caller.
  if (!file.close()) return failure(last_error());
  return {};
}

std::optional<std::uint64_t> metadata_size_at(const wchar_t* native_path) {
  // Opening without access rights follows links and also works on folders.
  OwnedHandle file = owned(::CreateFileW(system_path(native_path).c_str(), 0, share_all, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(native(file), &info)) return std::nullopt;
  // The cast must come before the shift, since a 32-bit value cannot be shifted by 32. A high half
  // of 1 and a low half of 5 give 4294967301.
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::optional<std::uint64_t> end_position_at(const wchar_t* native_path) {
  OwnedHandle file = owned(::CreateFileW(system_path(native_path).c_str(), GENERIC_READ, share_all,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::nullopt;
  LARGE_INTEGER zero{}, end{};
  // Moving zero bytes from the end reports the size through the file pointer. Unlike
  // metadata_size_at this needs read access, and a folder fails at the open.
  if (!::SetFilePointerEx(native(file), zero, &end, FILE_END)) return std::nullopt;
  return static_cast<std::uint64_t>(end.QuadPart);
}

}  // namespace platform
