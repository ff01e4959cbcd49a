// Work below the launcher folder that never follows a link: each folder on the way is opened
// with O_NOFOLLOW from the one above it, and the last name is handled by the *at calls, which
// do not follow it either.
#include "platform/no_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/path_text.hpp"
#include "platform/download_files.hpp"
#include "platform/path_pieces.hpp"
#include "platform/posix/native.hpp"

namespace platform {

namespace {

// A folder opened on the way down.
using Folder = OwnedHandle;

Outcome<Folder> open_root(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(last_error());
  return Folder(fd);
}

// Opens the folder `name` inside `parent` without following a link; `shown` names it in the text.
Outcome<Folder> open_child(const Folder& parent, const std::filesystem::path& name,
                           const std::filesystem::path& shown) {
  const int fd =
      ::openat(descriptor(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Folder(fd);
  const int error = errno;
  if (error == ELOOP) return failure(link_refused_text(shown));
  // O_DIRECTORY fails with ENOTDIR on a link too, when the system checks that first.
  struct stat st {};
  if (error == ENOTDIR &&
      ::fstatat(descriptor(parent), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return failure(link_refused_text(shown));
  }
  errno = error;
  return failure(last_error());
}

// The folder that holds the last piece of `path`, reached without following links, and that
// last piece.
Outcome<std::pair<Folder, std::filesystem::path>> open_parent(const std::filesystem::path& root,
                                                              const std::filesystem::path& path) {
  auto pieces = pieces_below(root, path);
  if (!pieces) return failure(pieces.error());
  auto folder = open_root(root);
  if (!folder) return failure(folder.error());
  std::filesystem::path shown;
  for (std::size_t i = 0; i + 1 < pieces->size(); ++i) {
    shown /= (*pieces)[i];
    auto child = open_child(*folder, (*pieces)[i], shown);
    if (!child) return failure(child.error());
    *folder = std::move(*child);
  }
  return std::pair{std::move(*folder), pieces->back()};
}

}  // namespace

Outcome<void> create_folders_below(const std::filesystem::path& root,
                                   const std::filesystem::path& folder) {
  if (folder.lexically_relative(root).empty() || folder.lexically_relative(root) == ".") return {};
  auto pieces = pieces_below(root, folder);
  if (!pieces) return failure(pieces.error());
  auto current = open_root(root);
  if (!current) return failure(current.error());
  std::filesystem::path shown;
  for (const auto& piece : *pieces) {
    shown /= piece;
    if (::mkdirat(descriptor(*current), piece.c_str(), 0777) != 0 && errno != EEXIST) {
      return failure(last_error());
    }
    auto child = open_child(*current, piece, shown);
    if (!child) return failure(child.error());
    *current = std::move(*child);
  }
  return {};
}

Outcome<OutputFile> OutputFile::create_new_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& path) {
  auto parent = open_parent(root, path);
  if (!parent) return failure(parent.error());
  const auto& [folder, name] = *parent;
  // A stale file of that name (or a link planted under it) goes as a name; then the file is
  // created anew, so nothing that existed before is ever written through.
  if (::unlinkat(descriptor(folder), name.c_str(), 0) != 0 && errno != ENOENT)
    return failure(last_error());
  int fd;
  do {
    fd = ::openat(descriptor(folder), name.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure(last_error());
  return OutputFile(OwnedHandle(fd));
}

Outcome<OutputFile> OutputFile::open_existing_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path) {
  auto parent = open_parent(root, path);
  if (!parent) return failure(parent.error());
  const auto& [folder, name] = *parent;
  int fd;
  do {
    fd = ::openat(descriptor(folder), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return failure(link_refused_text(path.lexically_relative(root)));
    return failure(last_error());
  }
  OutputFile file{OwnedHandle(fd)};
  // Only a regular file is continued (O_NONBLOCK keeps a planted pipe from blocking the open).
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(last_error());
  if (!S_ISREG(st.st_mode))
    return failure(error_text(std::make_error_code(std::errc::invalid_argument)));
  if (st.st_nlink != 1) return failure(hard_link_refused_text(path.lexically_relative(root)));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(last_error());
  return file;
}

Outcome<void> rename_below(const std::filesystem::path& root, const std::filesystem::path& from,
                           const std::filesystem::path& to) {
  auto source = open_parent(root, from);
  if (!source) return failure(source.error());
  auto target = open_parent(root, to);
  if (!target) return failure(target.error());
  if (::renameat(descriptor(source->first), source->second.c_str(), descriptor(target->first),
                 target->second.c_str()) != 0) {
    return failure(last_error());
  }
  return {};
}

Outcome<void> remove_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto parent = open_parent(root, path);
  if (!parent) return failure(parent.error());
  if (::unlinkat(descriptor(parent->first), parent->second.c_str(), 0) != 0)
    return failure(last_error());
  return {};
}

}  // namespace platform
