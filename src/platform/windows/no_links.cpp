// Work below the launcher folder that never follows a reparse point (a symbolic link or a
// junction): every folder between the launcher folder and the last name is checked before the
// operation, and the last name is created anew, replaced or removed as a name. Built only for
// Windows targets.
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

bool is_reparse_point(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The pieces of `path` below `root`, once no folder between them (nor the last piece, when it
// is a folder) is a reparse point.
Outcome<std::vector<std::filesystem::path>> checked_pieces(const std::filesystem::path& root,
                                                           const std::filesystem::path& path,
                                                           bool last_is_folder) {
  auto below = pieces_below(root, path);
  if (!below) return failure(below.error());
  const std::vector<std::filesystem::path>& pieces = *below;
  std::filesystem::path current = root, shown;
  const std::size_t folders = last_is_folder ? pieces.size() : pieces.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) {
    current /= pieces[i];
    shown /= pieces[i];
    if (is_reparse_point(current)) return failure(link_refused_text(shown));
  }
  return pieces;
}

}  // namespace

Outcome<void> create_folders_below(const std::filesystem::path& root,
                                   const std::filesystem::path& folder) {
  const auto relative = folder.lexically_relative(root);
  if (relative.empty() || relative == ".") return {};
  auto pieces = checked_pieces(root, folder, false);
  if (!pieces) return failure(pieces.error());
  std::filesystem::path current = root, shown;
  for (const auto& piece : *pieces) {
    current /= piece;
    shown /= piece;
    if (!::CreateDirectoryW(current.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return failure(last_error());
    }
    if (is_reparse_point(current)) return failure(link_refused_text(shown));
  }
  return {};
}

Outcome<OutputFile> OutputFile::create_new_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& path) {
  if (auto pieces = checked_pieces(root, path, false); !pieces) return failure(pieces.error());
  // A stale file of that name (or a link planted under it) goes as a name first.
  if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return failure(last_error());
  }
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure(last_error());
  return OutputFile(owned(handle));
}

Outcome<OutputFile> OutputFile::open_existing_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path) {
  if (auto pieces = checked_pieces(root, path, false); !pieces) return failure(pieces.error());
  // The name itself is opened, never what a reparse point there would lead to.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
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
  if (auto pieces = checked_pieces(root, from, false); !pieces) return failure(pieces.error());
  if (auto pieces = checked_pieces(root, to, false); !pieces) return failure(pieces.error());
  // MoveFileExW replaces a link at the destination rather than writing through it.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return failure(last_error());
  }
  return {};
}

Outcome<void> remove_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (auto pieces = checked_pieces(root, path, false); !pieces) return failure(pieces.error());
  if (!::DeleteFileW(path.c_str())) return failure(last_error());
  return {};
}

}  // namespace platform
