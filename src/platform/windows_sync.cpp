// Windows side of the client file synchronisation facts.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

std::string last_error() {
  return error_text(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

// Owns one system handle and closes it on destruction. Copying is deleted because two owners would
// close the same handle twice, and with no move operations declared a Handle stays where it was
// made.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // CreateFileW reports failure with INVALID_HANDLE_VALUE while other calls leave null, so both
  // count as holding nothing.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes what is held, then takes ownership of h. Do not pass the handle already held: it would
  // be closed and then kept.
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  // Closes now, so that a failure to flush is reported.
  bool close() {
    // Holding nothing counts as success. The member is cleared even when the close fails, so the
    // destructor does not try again.
    const bool ok = !valid() || ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The first field of one CSV line of tasklist, without its quotes.
std::string first_csv_field(std::string_view line) {
  if (line.empty()) return {};
  // An unquoted line gives the text up to its first comma, or the whole line if it has none.
  if (line.front() != '"') return std::string(line.substr(0, line.find(',')));
  // The search starts after the opening quote. For "Wow.exe","4120" the closing quote is at 8, so
  // seven characters from position 1 give Wow.exe. Without a closing quote the rest of the line is
  // taken.
  const auto close = line.find('"', 1);
  return std::string(
      line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
}

}  // namespace

Outcome<std::string> read_whole_file(const std::filesystem::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return failure(last_error());
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return failure(last_error());
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

Outcome<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // Others may read during the write but not write or delete. An existing file is emptied by the
  // open itself, so a later failure does not bring its old content back.
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return failure(last_error());
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so a call is given at most 1 GiB; 2.5 GiB takes at least three
    // calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) return failure(last_error());
    // Advances by what was really written, so a short write carries on from the right byte. Empty
    // input skips the loop and leaves an empty file.
    bytes.remove_prefix(n);
  }
  if (!file.close()) return failure(last_error());
  return {};
}

std::optional<std::uint64_t> metadata_size_at(const wchar_t* native_path) {
  // Opening without access rights follows links and also works on folders.
  Handle file(::CreateFileW(native_path, 0, share_all, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  // Widened before the shift, because the high half is itself only 32 bits.
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::optional<std::uint64_t> end_position_at(const wchar_t* native_path) {
  // Needs read access and does not open folders, so it can give no value where metadata_size_at
  // gives one.
  Handle file(::CreateFileW(native_path, GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::nullopt;
  LARGE_INTEGER zero{}, end{};
  if (!::SetFilePointerEx(file.get(), zero, &end, FILE_END)) return std::nullopt;
  return static_cast<std::uint64_t>(end.QuadPart);
}

// Runs the system's tasklist filtered on Wow.exe and lists the image names it prints. A non-zero
// exit code counts as an empty list: the game is then taken as not running.
Outcome<std::vector<std::string>> running_process_names() {
  wchar_t system_folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system_folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return failure(last_error());
  // The full path in the system folder keeps a program of the same name elsewhere from being
  // started.
  const std::wstring program = std::wstring(system_folder, length) + L"\\tasklist.exe";
  // Not const, because CreateProcessW may write into the command line buffer.
  std::wstring command_line = L"\"" + program + L"\" /FI \"IMAGENAME eq Wow.exe\" /FO CSV /NH";

  // The TRUE makes both pipe ends inheritable. The read end loses that right after creation, so
  // the child receives only the end it writes to.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return failure(last_error());
  Handle out_read(read_raw), out_write(write_raw);
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  // No standard input; standard error is never looked at, so it goes nowhere.
  Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, share_all, &inherit,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_device.valid()) return failure(last_error());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = null_device.get();
  PROCESS_INFORMATION info{};
  // Handles have to be inherited here, otherwise the three standard handles in startup would mean
  // nothing to the child.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
    return failure(last_error());
  // Wrapped at once so that both are closed on every return below.
  Handle process(info.hProcess), thread(info.hThread);
  out_write.reset();  // the child holds the only write end now, so reading ends with it

  std::string output;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    // Once the child has gone and the pipe is drained, ReadFile fails with a broken pipe. That is
    // the normal end, so a failure here is not reported.
    if (!::ReadFile(out_read.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    output.append(buffer, n);
  }
  // Waiting comes after the reading: a child blocked on a full pipe would never exit if the wait
  // came first.
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return failure(last_error());
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) return failure(last_error());
  std::vector<std::string> names;
  if (exit_code != 0) return names;

  const std::string text = utf8_sanitize(output);
  std::size_t start = 0;
  // Splits on line feeds and drops a carriage return before them; a last line without a line feed
  // still counts. Every line whose first field is not empty adds a name, even a plain message, so
  // a non-empty list alone does not prove that the game runs.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto name = first_csv_field(line); !name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

}  // namespace platform
