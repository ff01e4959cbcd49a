// Operating-system facts the launcher needs. One implementation per system (posix*.cpp,
// windows*.cpp); nothing outside this folder includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/outcome.hpp"
#include "core/path_text.hpp"

namespace platform {

// Full path of the running executable; the failure is the system's description.
Outcome<std::filesystem::path> current_executable();

struct FileMetadata {
  bool is_directory = false;
  bool is_regular = false;
  std::uint64_t size = 0;
};

// Metadata of a path, following links; none when it cannot be read for any reason.
std::optional<FileMetadata> metadata(const std::filesystem::path& path);

// The system's description of an error, in the form shown to the player.
std::string error_text(const std::error_code& error);

// --- Client file synchronisation -----------------------------------------------------------

// The whole content of a file; the failure is the system's description.
Outcome<std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file and writes `bytes` in one go; the failure is the system's
// description.
Outcome<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The two file probes below take a path already in the system's native form, so that planning
// can size many thousands of files without building a path object for each.

// The length that the file system's metadata gives (links followed); none when it cannot be read.
std::optional<std::uint64_t> metadata_size_at(const std::filesystem::path::value_type* native_path);

// Opens the file for reading while others may read, write and delete it, and gives its end
// position; none when it cannot be opened or sought.
std::optional<std::uint64_t> end_position_at(const std::filesystem::path::value_type* native_path);

// Names under which the running processes show up (image names, and on POSIX also the first
// argument, which is where a wine-run Windows program shows its path). The failure is the
// system's description of why the list cannot be taken.
Outcome<std::vector<std::string>> running_process_names();

// --- Exclusive work on a folder -------------------------------------------------------------

// Held while one install or update works on a folder; released when destroyed, and by the
// system when the process ends, so a crash never leaves the folder locked.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  ~FolderLock();

 private:
  friend Outcome<std::optional<FolderLock>> try_lock_folder(const std::filesystem::path&);
  std::intptr_t handle_ = -1;
};

// The file through which Linux locks a folder (Windows writes nothing into the folder).
inline constexpr std::string_view folder_lock_name = ".vortelund.lock";

// The lock, or none when another holder (in this process or another one) has it; a failure
// when the folder cannot be opened.
Outcome<std::optional<FolderLock>> try_lock_folder(const std::filesystem::path& folder);

// --- Launcher self-update -----------------------------------------------------------------

// What the process does once an update has been handed to the system.
enum class UpdateHandOff {
  restart,            // the new executable is in place; the page restarts the launcher
  process_must_exit,  // an installer runs and replaces the launcher; end at once with status 0
};

// Puts verified update bytes in place. Linux: the bytes are the new launcher executable and
// replace the running one (see replace_executable). Windows: the bytes are the new launcher
// executable too; it is written beside the running one under a temporary name and started with
// the system's "open" action, and takes the launcher's name once this process has ended (see
// finish_launcher_update).
Outcome<UpdateHandOff> install_launcher_update(std::string_view bytes,
                                               std::string_view artifact_name);

// Called first at start: when the command line hands over a self-update (Windows), finishes or
// discards it and gives the status with which this process must end at once; none for a normal
// start. Linux: always none.
std::optional<int> finish_launcher_update();

// Writes `bytes` to a new file beside `target`, makes it executable, flushes it to disk and
// renames it over `target`, so `target` is either the old file or the whole new one. A failure
// leaves `target` unchanged and no temporary file behind.
Outcome<void> replace_executable(const std::filesystem::path& target, std::string_view bytes);

}  // namespace platform

// --- Text decoding and download files ------------------------------------------------------------

namespace platform {

// Bytes in the named character set (a label such as "ISO-8859-2" or "Shift_JIS") as UTF-8, each
// sequence that does not decode becoming U+FFFD; none when the system does not know the set.
std::optional<std::string> decode_to_utf8(std::string_view bytes, const std::string& charset);

// A file being written by a download: created or truncated on open, written without a buffer of
// its own, closed by its destructor. Failures carry the system's description (error_text).
class OutputFile {
 public:
  static Outcome<OutputFile> create(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates `path` anew below `root`, never through a link (see the block "No link followed
  // below the launcher folder" at the end of this file).
  static Outcome<OutputFile> create_new_below(const std::filesystem::path& root,
                                              const std::filesystem::path& path);

  // Opens the regular file `path` below `root` for reading and writing, never through a link
  // nor a file with more than one name (hard_link_refused_text), positioned at its start: what is there is read with read_some, and writes then go on where
  // the reads stopped (after reading to the end, they append). Fails when there is no such file.
  static Outcome<OutputFile> open_existing_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& path);

  // Up to `buffer.size()` bytes from the current position; 0 at the end of the file.
  Outcome<std::size_t> read_some(std::span<char> buffer);

  Outcome<void> write_all(std::string_view bytes);
  // Closes now, reporting what a delayed write may have left to report.
  Outcome<void> close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a descriptor or a system handle
};

// A file read from start to end in large pieces (a client file being checked), closed by its
// destructor. Failures carry the system's description (error_text).
class InputFile {
 public:
  static Outcome<InputFile> open(const std::filesystem::path& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Up to `buffer.size()` bytes from the current position; 0 at the end of the file.
  Outcome<std::size_t> read_some(std::span<char> buffer);

 private:
  explicit InputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// --- Game launch ---

// Starts `program` without arguments in `working_directory`, with this process's environment
// and standard streams, and lets it go at once: no handle is kept, nothing waits for it, and it
// never lingers as this process's zombie. Where the system cannot execute the program itself (a
// Windows program on Linux), it is run through `wine` found on PATH, with the program's path as
// its one argument. The failure is the system's description.
Outcome<void> start_detached(const std::filesystem::path& program,
                             const std::filesystem::path& working_directory);

// Starts the running executable anew with `arguments` (those after the program's name), this
// process's environment and standard streams, and lets it go: a restart. The path names whatever
// file is there now, so a replaced executable starts in its new form.
Outcome<void> start_again(const std::vector<std::string>& arguments);

// --- Outside links ---

// Hands `url`, unaltered and as one argument, to the desktop's handler for its scheme, and returns
// once the handler has started. Opens whatever it is given: callers decide what may be opened.
// The failure is the system's description.
Outcome<void> open_with_default_handler(const std::string& url);

// --- Start-up ---

// Start-up: runs `work` on a new thread whose stack has `stack_bytes`, and waits for it to end.
// False when no such thread can be created (the work did not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace platform

// --- No link followed below the launcher folder ------------------------------------------------
//
// Writes, renames and deletes in the launcher folder never go through a symbolic link (or a
// junction or other reparse point on Windows) below it: a planted `Data -> ..` or `X.part ->
// /elsewhere` must not make the launcher write or delete outside the folder. `root` itself is
// the player's choice and may be reached through links; every folder between `root` and the last
// name of `path` must be a real folder, and the last name is never followed (it is created anew,
// replaced or removed as a name). `path` is `root` followed by the pieces below it. A path that
// passes through a link fails with `link_refused_text`; other failures carry the system's
// description.

namespace platform {

// The same text on every system.
inline std::string link_refused_text(const std::filesystem::path& piece) {
  return "lien symbolique ou jonction refusé dans le dossier du launcher (" + path_text(piece) +
         ")";
}

// A file that has another name besides this one (a hard link) is never written through: its
// other name may lie outside the launcher folder.
inline std::string hard_link_refused_text(const std::filesystem::path& piece) {
  return "fichier à plusieurs liens refusé dans le dossier du launcher (" + path_text(piece) + ")";
}

// Creates every missing folder from `root` down to `folder`.
Outcome<void> create_folders_below(const std::filesystem::path& root,
                                   const std::filesystem::path& folder);

// Renames `from` to `to`, replacing what `to` names (a link there is replaced, not followed).
Outcome<void> rename_below(const std::filesystem::path& root, const std::filesystem::path& from,
                           const std::filesystem::path& to);

// Removes the file that `path` names (a link there is removed itself, its target is untouched).
Outcome<void> remove_below(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace platform
