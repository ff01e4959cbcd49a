#include "platform/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/native.hpp"

namespace platform {

namespace {

// As GLib's g_get_user_data_dir, which the window's webview is given: the two must agree.
std::filesystem::path base_data_folder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return data;
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return {};
}

}  // namespace

Outcome<std::filesystem::path> user_data_folder(std::string_view identifier) {
  const std::filesystem::path base = base_data_folder();
  if (base.empty()) return failure("dossier personnel introuvable (HOME n'est pas défini)");
  return base / std::string(identifier);
}

Outcome<void> replace_file_durably(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return failure(error_text(error));

  // A name of its own for each writer: two launchers saving at once never share a temporary.
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  OwnedHandle file(::mkostemp(name.data(), O_CLOEXEC));
  if (!file.valid()) return failure(last_error());
  const std::string temporary = name.data();
  const auto abandon = [&](std::string text) -> Outcome<void> {
    file.close();
    ::unlink(temporary.c_str());
    return failure(std::move(text));
  };
  // mkostemp makes the file private to its owner; the settings are the player's alone anyway,
  // but a file readable as any other of the folder is what the player expects.
  if (::fchmod(descriptor(file), 0644) != 0) return abandon(last_error());
  if (auto written = write_all(descriptor(file), bytes); !written) return abandon(written.error());
  if (::fsync(descriptor(file)) != 0) return abandon(last_error());
  if (!file.close()) return abandon(last_error());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(last_error());
  // The rename must survive a power cut too; the new file is complete either way.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace platform
