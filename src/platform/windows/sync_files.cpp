// Windows side of the client file synchronisation facts.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "platform/windows/native.hpp"

namespace platform {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  // Closes now, so that a failure to flush is reported.
  bool close() {
    const bool ok = !valid() || ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Outcome<std::string> read_whole_file(const std::filesystem::path& path) {
  Handle file(::CreateFileW(system_path(path).c_str(), GENERIC_READ, share_all, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return failure(last_error());
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return failure(last_error());
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

Outcome<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  Handle file(::CreateFileW(system_path(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return failure(last_error());
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) return failure(last_error());
    bytes.remove_prefix(n);
  }
  if (!file.close()) return failure(last_error());
  return {};
}

std::optional<std::uint64_t> metadata_size_at(const wchar_t* native_path) {
  // Opening without access rights follows links and also works on folders.
  Handle file(::CreateFileW(system_path(native_path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::optional<std::uint64_t> end_position_at(const wchar_t* native_path) {
  Handle file(::CreateFileW(system_path(native_path).c_str(), GENERIC_READ, share_all, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::nullopt;
  LARGE_INTEGER zero{}, end{};
  if (!::SetFilePointerEx(file.get(), zero, &end, FILE_END)) return std::nullopt;
  return static_cast<std::uint64_t>(end.QuadPart);
}

}  // namespace platform
