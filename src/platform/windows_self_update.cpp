// windows.h first: shellapi.h needs its declarations.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fstream>
#include <string>

#include "core/path_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

// Has to be called straight after the failed call, before another system call replaces the error
// code.
std::string last_error() {
  return error_text(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

// Only the characters a file name may hold; the name comes from the feed's address.
std::wstring safe_name(std::string_view artifact_name) {
  // Works byte by byte: "a/b c.msi" becomes "a_b_c.msi", and a two-byte UTF-8 letter becomes two
  // underscores. No path separator gets through.
  std::wstring name;
  for (const char c : artifact_name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    name += ok ? static_cast<wchar_t>(c) : L'_';
  }
  // The length test comes first so that the subtraction cannot wrap on a short name. The
  // comparison is case-sensitive: "Setup.EXE" becomes "Setup.EXE.exe", and an empty name becomes
  // ".exe".
  if (name.size() < 5 ||
      (name.substr(name.size() - 4) != L".exe" && name.substr(name.size() - 4) != L".msi")) {
    name += L".exe";
  }
  return name;
}

}  // namespace

Outcome<void> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  // Placed beside the target so that the final rename stays on one volume.
  const std::filesystem::path temp =
      target.parent_path() / (L"." + target.filename().wstring() + L".update");
  {
    // The inner block closes the stream before the rename, which an open handle would block.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the test brings out write errors still held in the buffer. A failed open
    // shows up in the same test.
    out.flush();
    if (!out) return failure("Écriture de la nouvelle version échouée (" + path_text(temp) + ")");
  }
  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Kept before the deletion, which may overwrite the last error.
    const std::string error = last_error();
    ::DeleteFileW(temp.c_str());
    return failure("Remplacement du launcher échoué (" + path_text(target) + "): " + error);
  }
  return {};
}

Outcome<UpdateHandOff> install_launcher_update(std::string_view bytes,
                                               std::string_view artifact_name) {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  // On success the length leaves out the terminator; a larger value is the size that would have
  // been needed, and the buffer is then not usable.
  if (length == 0 || length > MAX_PATH)
    return failure("Dossier temporaire introuvable: " + last_error());
  // The process id keeps the downloads of two running launchers apart.
  const std::filesystem::path installer =
      std::filesystem::path(folder) /
      (L"vortelund-update-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
       safe_name(artifact_name));
  {
    std::ofstream out(installer, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return failure("Écriture de l'installeur échouée (" + path_text(installer) + ")");
  }
  // ShellExecuteW returns a number dressed as a handle: above 32 is success, the rest are error
  // codes.
  const auto started = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", installer.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (started <= 32)
    return failure("Lancement de l'installeur échoué (" + path_text(installer) + ")");
  // Reaching this point means the installer was started, not that it has finished.
  return UpdateHandOff::process_must_exit;
}

}  // namespace platform
