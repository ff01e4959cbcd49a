/*
 * Spawns a second instance of the running executable with posix_spawn and returns without waiting
 * for it to finish.
 */
#include <spawn.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.hpp"

extern char** environ;

namespace platform {

Outcome<void> start_again(const std::vector<std::string>& arguments) {
  auto executable = current_executable();
  if (!executable) return failure(executable.error());
  const std::string program = executable->string();
  std::vector<char*> argv;
  // argv holds bare pointers, so `program` and `arguments` must stay alive and unchanged until
  // posix_spawn returns.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn hands back the error number itself, so errno is not consulted.
  const int error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return failure(error_text(std::error_code(error, std::system_category())));
  return {};
}

}  // namespace platform
