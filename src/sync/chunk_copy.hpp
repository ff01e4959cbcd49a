// The first half of a delta update: the chunks of a new file that an older copy on disk already
// holds are copied into the new file's temporary file, so that only the others are fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/outcome.hpp"
#include "net/range_record.hpp"
#include "sync/chunk_index.hpp"

struct ChunkCopy {
  net::RangeSet copied;  // ranges of the new file now written
  bool stopped = false;  // `go_on` answered false: `copied` is what was done until then
};

// Cuts the older copy read through `read_old` the way the index was made, and for every chunk
// whose SHA-256 is one of the index's, writes its bytes through `write` at each place the new
// file has them, unless `already` holds that place. Reads the old copy once, in bounded pieces.
// `go_on` is told the bytes copied so far after each chunk of the old copy; false stops early.
Outcome<ChunkCopy> copy_known_chunks(
    const chunks::ChunkIndex& index,
    const std::function<Outcome<std::size_t>(std::span<char>)>& read_old,
    const std::function<Outcome<void>(std::uint64_t offset, std::string_view bytes)>& write,
    const net::RangeSet& already, const std::function<bool(std::uint64_t copied)>& go_on);
