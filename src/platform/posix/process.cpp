#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/native.hpp"
#include "platform/sync_files.hpp"

namespace platform {

namespace {

constexpr const char* wine_missing_text =
    "wine introuvable dans le PATH: installez wine pour lancer le jeu";

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `name` in the first absolute folder of PATH that holds it as an executable file; empty when
// none does. Relative entries are skipped: they would depend on the working directory.
std::string find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    const auto colon = rest.find(':');
    const auto folder = rest.substr(0, colon);
    if (folder.starts_with('/')) {
      std::string candidate = std::string(folder) + '/' + std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// What the game's process tells the launcher when it could not become the game.
struct StartFailure {
  enum Stage : int { program, wine_missing, wine } stage;
  int error;
};

[[noreturn]] void report(int fd, StartFailure::Stage stage, int error) {
  const StartFailure f{stage, error};
  [[maybe_unused]] const auto written = ::write(fd, &f, sizeof f);
  ::_exit(127);
}

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

}  // namespace

Outcome<void> start_detached(const std::filesystem::path& program,
                             const std::filesystem::path& working_directory) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return failure(errno_text(errno));
  // Only a regular file can be a program; wine must not be handed a folder either.
  if (S_ISDIR(st.st_mode)) return failure(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return failure(errno_text(EACCES));

  // Everything the new processes use is prepared here: after fork() in a process with threads,
  // only async-signal-safe calls are allowed.
  const std::string program_text = program.string();
  const std::string folder_text = working_directory.string();
  const std::string wine_path = find_in_path("wine");
  char wine_name[] = "wine";
  char* const program_argv[] = {const_cast<char*>(program_text.c_str()), nullptr};
  char* const wine_argv[] = {wine_name, const_cast<char*>(program_text.c_str()), nullptr};
  sigset_t no_signals;
  sigemptyset(&no_signals);
  // The game inherits the standard streams and nothing else of the launcher (sockets, the
  // folder lock, pipes of the webview): descriptors that lack close-on-exec get it in the child.
  struct rlimit open_limit {};
  const int last_fd = ::getrlimit(RLIMIT_NOFILE, &open_limit) == 0 &&
                              open_limit.rlim_cur != RLIM_INFINITY && open_limit.rlim_cur < 65536
                          ? static_cast<int>(open_limit.rlim_cur) - 1
                          : 65535;

  // The pipe stays open until the game's exec succeeds (close-on-exec), or carries the reason
  // it failed.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failure(errno_text(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return failure(errno_text(error));
  }
  if (middle == 0) {
    // The middle process ends at once, so the game is adopted by the system and never waited
    // for by the launcher.
    ::close(pipe_fds[0]);
    const pid_t game = ::fork();
    if (game < 0) report(pipe_fds[1], StartFailure::program, errno);
    if (game > 0) ::_exit(0);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir(folder_text.c_str()) != 0) report(pipe_fds[1], StartFailure::program, errno);
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd <= last_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(program_text.c_str(), program_argv, environ);
    const int exec_error = errno;
    // Not a program this system runs by itself (no exec permission, not a native format).
    if (exec_error != ENOEXEC && exec_error != EACCES) {
      report(pipe_fds[1], StartFailure::program, exec_error);
    }
    if (wine_path.empty()) report(pipe_fds[1], StartFailure::wine_missing, exec_error);
    ::execve(wine_path.c_str(), wine_argv, environ);
    report(pipe_fds[1], StartFailure::wine, errno);
  }

  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  StartFailure reported{};
  ssize_t n;
  while ((n = ::read(pipe_fds[0], &reported, sizeof reported)) < 0 && errno == EINTR) {
  }
  const int read_error = errno;
  ::close(pipe_fds[0]);
  if (n == 0) return {};
  if (n < 0) return failure(errno_text(read_error));
  if (n != sizeof reported) return failure(errno_text(EIO));
  switch (reported.stage) {
    case StartFailure::wine_missing:
      return failure(errno_text(reported.error) + "; " + wine_missing_text);
    case StartFailure::wine:
      return failure("wine: " + errno_text(reported.error));
    case StartFailure::program:
      break;
  }
  return failure(errno_text(reported.error));
}

Outcome<void> start_again(const std::vector<std::string>& arguments) {
  auto executable = current_executable();
  if (!executable) return failure(executable.error());
  const std::string program = executable->string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return failure(errno_text(error));
  return {};
}

// Reads /proc: each process's short name (comm) and the last '/'-separated part of its first
// argument.
Outcome<std::vector<std::string>> running_process_names() {
  // An empty or foreign /proc would read as "nothing runs"; our own entry proves the list is real.
  auto own = read_whole_file("/proc/self/comm");
  if (!own) return failure(own.error());
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return failure(last_error());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return failure(errno_text(error));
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
