// A stand-in for the programs the Windows tests make the launcher run; what it does depends on
// the name it is started under. Each one writes what it saw to the file named by VL_RECORD.
//   tasklist.exe: prints VL_TASKLIST_OUTPUT, or the content of the file VL_TASKLIST_FILE names
//                 (read at each start, so a test can change it while one launcher runs), writes
//                 "wow.exe" to standard error (which must be ignored) and ends with status
//                 VL_TASKLIST_STATUS (0 when unset);
//   Wow.exe:      records its working directory and its argument count;
//   anything else stands in for the launcher: it finishes a self-update when its command line
//                 hands one over; otherwise, when VL_UPDATE_FROM names a file, it takes that
//                 file's bytes as a verified update and installs it; otherwise it records
//                 "started" with its own path and size.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <string>

#include "platform/self_update.hpp"
#include "platform/sync_files.hpp"
#include "platform/system.hpp"

namespace {

// Read from the system's environment block, wide: the test names files with any characters.
std::wstring wide_env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 4096);
  return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

std::string env(const wchar_t* name) {
  std::string out;
  for (const wchar_t c : wide_env(name)) out.push_back(static_cast<char>(c));
  return out;
}

void record(const std::string& line) {
  const std::filesystem::path file = wide_env(L"VL_RECORD");
  if (!file.empty()) std::ofstream(file, std::ios::app | std::ios::binary) << line << '\n';
}

std::string utf8(const std::wstring& wide) {
  std::string out;
  for (const wchar_t c : wide) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

int main() {
  const auto self = platform::current_executable();
  if (!self) return 90;
  std::wstring name = self->filename().wstring();
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));

  int argc = 0;
  if (wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) ::LocalFree(argv);

  if (name == L"tasklist.exe") {
    record(utf8(::GetCommandLineW()));
    if (const std::filesystem::path file = wide_env(L"VL_TASKLIST_FILE"); !file.empty()) {
      const auto text = platform::read_whole_file(file);
      if (text) std::fwrite(text->data(), 1, text->size(), stdout);
    } else {
      std::fputs(env(L"VL_TASKLIST_OUTPUT").c_str(), stdout);
    }
    std::fputs("wow.exe\n", stderr);
    return std::atoi(env(L"VL_TASKLIST_STATUS").c_str());
  }
  if (name == L"wow.exe") {
    record(utf8(std::filesystem::current_path().wstring()) + "\t" + std::to_string(argc - 1));
    return 0;
  }
  if (const auto status = platform::finish_launcher_update()) return *status;
  const std::filesystem::path update = wide_env(L"VL_UPDATE_FROM");
  if (!update.empty() && std::filesystem::exists(update)) {
    const auto bytes = platform::read_whole_file(update);
    std::filesystem::remove(update);  // one update only: the new version starts without it
    if (!bytes) return 91;
    const auto handed = platform::install_launcher_update(*bytes, "update.exe");
    if (!handed) record("failed " + handed.error());
    return handed ? 0 : 1;
  }
  record("started " + utf8(self->wstring()) + " " +
         std::to_string(std::filesystem::file_size(*self)));
  return 0;
}
