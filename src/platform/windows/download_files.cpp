// Windows: the file a download writes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/platform.hpp"
#include "platform/windows/native.hpp"

namespace platform {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Outcome<std::size_t> read_from(std::intptr_t handle, std::span<char> buffer) {
  if (handle == -1)
    return failure(error_text(std::error_code(ERROR_INVALID_HANDLE, std::system_category())));
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD read = 0;
  if (!::ReadFile(as_handle(handle), buffer.data(), chunk, &read, nullptr)) {
    return failure(last_error());
  }
  return static_cast<std::size_t>(read);
}

}  // namespace

Outcome<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // Others may read the file and the game's tools may look at it while it grows; nobody else
  // writes into it.
  const HANDLE file =
      ::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure(last_error());
  return OutputFile(reinterpret_cast<std::intptr_t>(file));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

Outcome<std::size_t> OutputFile::read_some(std::span<char> buffer) {
  return read_from(handle_, buffer);
}

Outcome<void> OutputFile::write_all(std::string_view bytes) {
  if (handle_ == -1)
    return failure(error_text(std::error_code(ERROR_INVALID_HANDLE, std::system_category())));
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr))
      return failure(last_error());
    bytes.remove_prefix(written);
  }
  return {};
}

Outcome<void> OutputFile::close() {
  if (handle_ == -1) return {};
  if (!::CloseHandle(as_handle(std::exchange(handle_, -1)))) return failure(last_error());
  return {};
}

Outcome<InputFile> InputFile::open(const std::filesystem::path& path) {
  // The game or the player's tools may have the file open; reading alongside them is fine.
  const HANDLE file = ::CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure(last_error());
  return InputFile(reinterpret_cast<std::intptr_t>(file));
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

Outcome<std::size_t> InputFile::read_some(std::span<char> buffer) {
  return read_from(handle_, buffer);
}

}  // namespace platform
