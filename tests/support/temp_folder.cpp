/*
 * Makes a uniquely named folder for a test, reads and writes small files in it, and removes it at
 * the end.
 */
#include "support/temp_folder.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

TempFolder::TempFolder(const std::string& hint) {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, the counter the folders within one.
  path_ = std::filesystem::temp_directory_path() /
          (hint + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // A killed process leaves its folder behind, and process ids are reused.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // A test may have taken away its rights on the folder, which would block the removal. Errors are
  // ignored because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempFolder::write_at(const std::filesystem::path& full, const std::string& content) {
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
}

std::filesystem::path TempFolder::write(const std::filesystem::path& relative,
                                        const std::string& content) const {
  const auto full = path_ / relative;
  write_at(full, content);
  return full;
}

// A missing file reads as an empty string.
std::string TempFolder::read(const std::filesystem::path& relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
