#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/path_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

std::string os_error(int code) { return error_text(std::error_code(code, std::system_category())); }

struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Outcome<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Outcome<void> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();

  // Keep the running file's permissions; an executable always stays executable by its owner.
  mode_t mode = 0755;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = (st.st_mode & 07777) | S_IXUSR;

  TempFile temp;
  std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (temp.fd < 0) {
    return failure("Création du fichier temporaire échouée (" + path_text(pattern) +
                   "): " + os_error(errno));
  }
  temp.path = name.data();

  if (auto written = write_all(temp.fd, bytes); !written) {
    return failure("Écriture de la nouvelle version échouée (" + path_text(temp.path) +
                   "): " + written.error());
  }
  if (::fchmod(temp.fd, mode) != 0) {
    return failure("Droits d'exécution refusés (" + path_text(temp.path) + "): " + os_error(errno));
  }
  if (::fsync(temp.fd) != 0) {
    return failure("Écriture de la nouvelle version échouée (" + path_text(temp.path) +
                   "): " + os_error(errno));
  }
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) {
    return failure("Écriture de la nouvelle version échouée (" + path_text(temp.path) +
                   "): " + os_error(errno));
  }
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return failure("Remplacement du launcher échoué (" + path_text(target) +
                   "): " + os_error(errno));
  }
  temp.keep = true;
  // The rename itself must survive a power cut too. A failure here leaves a complete file in
  // place, so it is not reported.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Outcome<UpdateHandOff> install_launcher_update(std::string_view bytes, std::string_view) {
  auto executable = current_executable();
  if (!executable) return failure("Emplacement du launcher introuvable: " + executable.error());
  if (auto replaced = replace_executable(*executable, bytes); !replaced) {
    return failure(replaced.error());
  }
  return UpdateHandOff::restart;
}

std::optional<int> finish_launcher_update() { return std::nullopt; }

}  // namespace platform
