#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

namespace platform {

namespace {

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

}  // namespace

// Reads /proc: each process's short name (comm) and the last '/'-separated part of its first
// argument.
Outcome<std::vector<std::string>> running_process_names() {
  // An empty or foreign /proc would read as "nothing runs"; our own entry proves the list is real.
  auto own = read_whole_file("/proc/self/comm");
  if (!own) return failure(own.error());
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return failure(error_text(std::error_code(errno, std::system_category())));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return failure(error_text(std::error_code(error, std::system_category())));
      break;
    }
    if (!all_digits(entry->d_name)) continue;
    const std::filesystem::path process = std::filesystem::path("/proc") / entry->d_name;
    // A process that ends meanwhile, or hides its details, simply drops out of the list.
    if (auto comm = read_whole_file(process / "comm"); comm && !comm->empty()) {
      if (comm->back() == '\n') comm->pop_back();
      names.push_back(std::move(*comm));
    }
    if (auto cmdline = read_whole_file(process / "cmdline"); cmdline && !cmdline->empty()) {
      std::string first = cmdline->substr(0, std::strlen(cmdline->c_str()));
      const auto slash = first.rfind('/');
      if (slash != std::string::npos) first.erase(0, slash + 1);
      if (!first.empty()) names.push_back(std::move(first));
    }
  }
  return names;
}

}  // namespace platform
