// Windows: child processes. A child inherits exactly the handles named for it (an attribute
// list), never the others that happen to be inheritable at that moment: a tasklist pipe created
// on one thread must not leak into a game started on another, or the pipe would never end.
#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "platform/system.hpp"
#include "platform/windows/native.hpp"

namespace platform {

namespace {

// An inheritable copy of `source`, or none when `source` is not a handle.
HANDLE inheritable_copy(HANDLE source) {
  if (source == nullptr || source == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

struct StandardHandles {
  HANDLE input = nullptr, output = nullptr, error = nullptr;
};

// Creates a process whose standard streams are `streams` and which inherits those and nothing
// else. The handles given must be inheritable.
Outcome<PROCESS_INFORMATION> create_process(const std::wstring& program, std::wstring command_line,
                                            const wchar_t* working_directory,
                                            const StandardHandles& streams, DWORD flags) {
  std::vector<HANDLE> inherited;
  for (HANDLE h : {streams.input, streams.output, streams.error})
    if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
      inherited.push_back(h);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.input;
  startup.StartupInfo.hStdOutput = streams.output;
  startup.StartupInfo.hStdError = streams.error;
  std::unique_ptr<char[]> attribute_memory;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_memory = std::make_unique<char[]>(size);
    startup.lpAttributeList =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.get());
    if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size))
      return failure(last_error());
    if (!::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
      const std::string error = last_error();
      ::DeleteProcThreadAttributeList(startup.lpAttributeList);
      return failure(error);
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION created{};
  const BOOL ok = ::CreateProcessW(
      program.c_str(), command_line.empty() ? nullptr : command_line.data(), nullptr, nullptr,
      !inherited.empty(), flags, nullptr, working_directory, &startup.StartupInfo, &created);
  const std::string error = ok ? std::string() : last_error();
  if (startup.lpAttributeList) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!ok) return failure(error);
  return created;
}

}  // namespace

std::wstring quoted_argument(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

Outcome<void> start_again(const std::vector<std::string>& arguments) {
  auto executable = current_executable();
  if (!executable) return failure(executable.error());
  std::wstring command_line = quoted_argument(executable->native());
  for (const std::string& argument : arguments) {
    const std::u8string text(argument.begin(), argument.end());
    command_line += L" " + quoted_argument(std::filesystem::path(text).native());
  }
  // The new process reads on from this one's standard streams, as a restart must.
  OwnedHandle input = owned(inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE)));
  OwnedHandle output = owned(inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE)));
  OwnedHandle error = owned(inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE)));
  auto created = create_process(system_path(*executable), command_line, nullptr,
                                {native(input), native(output), native(error)}, 0);
  if (!created) return failure(created.error());
  ::CloseHandle(created->hThread);
  ::CloseHandle(created->hProcess);
  return {};
}

Outcome<void> start_detached(const std::filesystem::path& program,
                             const std::filesystem::path& working_directory) {
  // The game gets this process's standard streams, and only them.
  OwnedHandle input = owned(inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE)));
  OwnedHandle output = owned(inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE)));
  OwnedHandle error = owned(inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE)));
  // The absolute program path keeps the system from searching for it anywhere else; a null
  // command line gives the program no arguments.
  auto created = create_process(system_path(program), {}, working_directory.c_str(),
                                {native(input), native(output), native(error)}, 0);
  if (!created) return failure(created.error());
  ::CloseHandle(created->hThread);
  ::CloseHandle(created->hProcess);
  return {};
}

// Runs the system's tasklist filtered on Wow.exe, waits for it without a time limit, and reads
// its output the way the guard needs it: when it ends with status 0 and its output (bytes that
// are not UTF-8 becoming U+FFFD, ASCII letters folded) holds "wow.exe" anywhere, the game is
// listed. A non-zero status lists nothing: the game then counts as not running.
Outcome<std::vector<std::string>> running_process_names() {
  std::wstring folder(MAX_PATH, L'\0');
  UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (length >= folder.size()) {
    folder.resize(length);
    length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  }
  if (length == 0) return failure(last_error());
  folder.resize(length);
  const std::wstring program = folder + L"\\tasklist.exe";
  const std::wstring command_line =
      L"\"" + program + L"\" /FI \"IMAGENAME eq Wow.exe\" /FO CSV /NH";

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read_raw = nullptr, out_write_raw = nullptr, err_read_raw = nullptr,
         err_write_raw = nullptr;
  if (!::CreatePipe(&out_read_raw, &out_write_raw, &inherit, 0)) return failure(last_error());
  OwnedHandle out_read = owned(out_read_raw), out_write = owned(out_write_raw);
  if (!::CreatePipe(&err_read_raw, &err_write_raw, &inherit, 0)) return failure(last_error());
  OwnedHandle err_read = owned(err_read_raw), err_write = owned(err_write_raw);
  ::SetHandleInformation(native(out_read), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(native(err_read), HANDLE_FLAG_INHERIT, 0);
  // No standard input: the null device.
  OwnedHandle null_input =
      owned(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_input.valid()) return failure(last_error());

  auto created =
      create_process(program, command_line, nullptr,
                     {native(null_input), native(out_write), native(err_write)}, CREATE_NO_WINDOW);
  if (!created) return failure(created.error());
  OwnedHandle process = owned(created->hProcess), thread = owned(created->hThread);
  // The child holds the only write ends now, so each pipe ends with it.
  (void)out_write.close();
  (void)err_write.close();
  (void)null_input.close();

  // Standard error is captured but never looked at; it is drained on its own thread so that a
  // talkative tasklist cannot block on a full pipe.
  HANDLE drain = ::CreateThread(
      nullptr, 0,
      [](void* pipe) -> DWORD {
        char sink[4096];
        DWORD n = 0;
        while (::ReadFile(static_cast<HANDLE>(pipe), sink, sizeof sink, &n, nullptr) && n > 0) {
        }
        return 0;
      },
      native(err_read), 0, nullptr);
  std::string output;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(native(out_read), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    output.append(buffer, n);
  }
  if (drain) {
    ::WaitForSingleObject(drain, INFINITE);
    ::CloseHandle(drain);
  }
  if (::WaitForSingleObject(native(process), INFINITE) != WAIT_OBJECT_0)
    return failure(last_error());
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(native(process), &exit_code)) return failure(last_error());
  std::vector<std::string> names;
  if (exit_code != 0) return names;
  std::string text = utf8_sanitize(output);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (text.find("wow.exe") != std::string::npos) names.emplace_back("Wow.exe");
  return names;
}

}  // namespace platform
