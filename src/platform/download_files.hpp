// The files a download writes and a check reads, without a buffer of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/outcome.hpp"
#include "platform/owned_handle.hpp"

namespace platform {

// A file being written by a download: created or truncated on open, written without a buffer of
// its own, closed by its destructor. Failures carry the system's description (error_text).
class OutputFile {
 public:
  static Outcome<OutputFile> create(const std::filesystem::path& path);

  // Creates `path` anew below `root`, never through a link (see no_links.hpp), open for reading
  // and writing.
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

  // Positional access, for a file filled out of order by several transfers. Whether the current
  // position moves differs between systems: do not mix these with read_some/write_all.
  Outcome<void> write_at(std::uint64_t offset, std::string_view bytes);
  // Up to `buffer.size()` bytes from `offset`; 0 at the end of the file.
  Outcome<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer);

  // Closes now, reporting what a delayed write may have left to report.
  Outcome<void> close();

 private:
  explicit OutputFile(OwnedHandle handle) : handle_(std::move(handle)) {}
  OwnedHandle handle_;
};

// A file read from start to end in large pieces (a client file being checked), closed by its
// destructor. Failures carry the system's description (error_text).
class InputFile {
 public:
  static Outcome<InputFile> open(const std::filesystem::path& path);

  // Up to `buffer.size()` bytes from the current position; 0 at the end of the file.
  Outcome<std::size_t> read_some(std::span<char> buffer);

 private:
  explicit InputFile(OwnedHandle handle) : handle_(std::move(handle)) {}
  OwnedHandle handle_;
};

}  // namespace platform
