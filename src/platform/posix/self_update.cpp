#include "platform/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/path_text.hpp"
#include "platform/posix/native.hpp"

namespace platform {

namespace {

struct TempFile {
  std::string path;
  OwnedHandle file;
  bool keep = false;
  ~TempFile() {
    (void)file.close();
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Outcome<void> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();

  // Keep the running file's permissions; an executable always stays executable by its owner.
  mode_t mode = 0755;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = (st.st_mode & 07777) | S_IXUSR;

  TempFile temp;
  // Appended piece by piece: prepending "." to a temporary string has GCC 12 at -O3 report a
  // memcpy overlap that cannot happen (-Wrestrict).
  std::string hidden = ".";
  hidden += target.filename().string();
  hidden += ".update-XXXXXX";
  std::string pattern = (folder / hidden).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  temp.file = OwnedHandle(::mkostemp(name.data(), O_CLOEXEC));
  if (!temp.file.valid()) {
    return failure("Création du fichier temporaire échouée (" + path_text(pattern) +
                   "): " + errno_text(errno));
  }
  temp.path = name.data();

  if (auto written = write_all(descriptor(temp.file), bytes); !written) {
    return failure("Écriture de la nouvelle version échouée (" + path_text(temp.path) +
                   "): " + written.error());
  }
  if (::fchmod(descriptor(temp.file), mode) != 0) {
    return failure("Droits d'exécution refusés (" + path_text(temp.path) +
                   "): " + errno_text(errno));
  }
  if (::fsync(descriptor(temp.file)) != 0) {
    return failure("Écriture de la nouvelle version échouée (" + path_text(temp.path) +
                   "): " + errno_text(errno));
  }
  if (!temp.file.close()) {
    return failure("Écriture de la nouvelle version échouée (" + path_text(temp.path) +
                   "): " + errno_text(errno));
  }
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return failure("Remplacement du launcher échoué (" + path_text(target) +
                   "): " + errno_text(errno));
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
