// Work below the launcher folder that never follows a reparse point (a symbolic link or a
// junction): every folder between the launcher folder and the last name is opened as itself
// (never through a reparse point) and checked through that handle, and the handles are held,
// refusing to let the folders be renamed or removed, until the operation is done, so that no
// junction can be swapped in between the check and the use. The last name is created anew,
// replaced or removed as a name. Built only for Windows targets.
#include "platform/no_links.hpp"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "core/path_text.hpp"
#include "platform/download_files.hpp"
#include "platform/path_pieces.hpp"
#include "platform/system.hpp"
#include "platform/windows/native.hpp"

namespace platform {

namespace {

// Folders opened as themselves and held: while held, none can be renamed, removed or turned
// into a junction (each handle shares reading and writing, not deletion).
class HeldFolders {
 public:
  // Opens `folder` and keeps it; fails on a reparse point (`shown` names it to the player).
  Outcome<void> hold(const std::filesystem::path& folder, const std::filesystem::path& shown) {
    OwnedHandle handle =
        owned(::CreateFileW(system_path(folder).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return failure(last_error());
    handles_.push_back(std::move(handle));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(native(handles_.back()), &info)) {
      return failure(last_error());
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return failure(link_refused_text(shown));
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return failure(error_text(std::error_code(ERROR_DIRECTORY, std::system_category())));
    }
    return {};
  }

 private:
  std::vector<OwnedHandle> handles_;
};

// The folders between `root` and the last piece of `path` (and that piece too, when it is a
// folder), each held once checked.
Outcome<HeldFolders> checked_folders(const std::filesystem::path& root,
                                     const std::filesystem::path& path, bool last_is_folder) {
  auto below = pieces_below(root, path);
  if (!below) return failure(below.error());
  const std::vector<std::filesystem::path>& pieces = *below;
  HeldFolders held;
  std::filesystem::path current = root, shown;
  const std::size_t folders = last_is_folder ? pieces.size() : pieces.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) {
    current /= pieces[i];
    shown /= pieces[i];
    if (auto ok = held.hold(current, shown); !ok) return failure(ok.error());
  }
  return held;
}

}  // namespace

Outcome<void> create_folders_below(const std::filesystem::path& root,
                                   const std::filesystem::path& folder) {
  const auto relative = folder.lexically_relative(root);
  if (relative.empty() || relative == ".") return {};
  auto pieces = pieces_below(root, folder);
  if (!pieces) return failure(pieces.error());
  HeldFolders held;
  std::filesystem::path current = root, shown;
  for (const auto& piece : *pieces) {
    current /= piece;
    shown /= piece;
    if (!::CreateDirectoryW(system_path(current).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return failure(last_error());
    }
    if (auto ok = held.hold(current, shown); !ok) return failure(ok.error());
  }
  return {};
}

Outcome<OutputFile> OutputFile::create_new_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& path) {
  auto held = checked_folders(root, path, false);
  if (!held) return failure(held.error());
  const std::wstring name = system_path(path);
  // A stale file of that name (or a link planted under it) goes as a name first.
  if (!::DeleteFileW(name.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return failure(last_error());
  }
  const HANDLE handle =
      ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure(last_error());
  return OutputFile(owned(handle));
}

Outcome<OutputFile> OutputFile::open_existing_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path) {
  auto held = checked_folders(root, path, false);
  if (!held) return failure(held.error());
  // The name itself is opened, never what a reparse point there would lead to.
  const HANDLE handle = ::CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure(last_error());
  OutputFile file(owned(handle));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return failure(last_error());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return failure(link_refused_text(path.lexically_relative(root)));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return failure(error_text(std::error_code(ERROR_ACCESS_DENIED, std::system_category())));
  }
  if (info.nNumberOfLinks != 1) {
    return failure(hard_link_refused_text(path.lexically_relative(root)));
  }
  return file;
}

Outcome<void> rename_below(const std::filesystem::path& root, const std::filesystem::path& from,
                           const std::filesystem::path& to) {
  auto held_from = checked_folders(root, from, false);
  if (!held_from) return failure(held_from.error());
  auto held_to = checked_folders(root, to, false);
  if (!held_to) return failure(held_to.error());
  // MoveFileExW replaces a link at the destination rather than writing through it.
  if (!::MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    return failure(last_error());
  }
  return {};
}

Outcome<void> remove_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto held = checked_folders(root, path, false);
  if (!held) return failure(held.error());
  if (!::DeleteFileW(system_path(path).c_str())) return failure(last_error());
  return {};
}

}  // namespace platform
