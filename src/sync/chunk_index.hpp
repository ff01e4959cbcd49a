// Content-defined chunks of a large client file, and the index that lists them. The publisher
// writes the index beside the file and names its digest in the signed manifest; a launcher that
// holds an older copy cuts that copy the same way and fetches only the chunks it lacks.
//
// Chunk boundaries depend only on the bytes around them (a gear rolling hash with normalised
// cut masks), so an insertion or a deletion moves only the chunks it touches. The parameters
// below are part of the index format: a change to any of them is a new format version, and a
// reader refuses an index written with other ones.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "crypto/sha256.hpp"

namespace chunks {

inline constexpr std::uint32_t format_version = 1;
inline constexpr std::uint32_t min_chunk = 16 * 1024;
inline constexpr std::uint32_t average_chunk = 64 * 1024;
inline constexpr std::uint32_t max_chunk = 256 * 1024;
// Files of this size or more get an index.
inline constexpr std::uint64_t indexed_file_size = 16ull << 20;
// The index of a client file is published beside it under the file's name + this suffix.
inline constexpr std::string_view index_suffix = ".chunks";

// The length of the chunk that starts at data[0]: the first cut point of the rolling hash, never
// below min_chunk nor above max_chunk. When `data` ends before a cut point is found and `last` is
// false (more bytes follow), gives 0: call again with more bytes. With `last`, a stream's final
// bytes form the final chunk.
std::size_t cut(std::span<const unsigned char> data, bool last);

// Cuts a stream into chunks, reading it through `read` (which gives 0 at its end) with a bounded
// buffer, and hands each chunk to `chunk` with its offset. A failure of `read` or of `chunk`
// stops the walk with that failure.
Outcome<void> for_each_chunk(
    const std::function<Outcome<std::size_t>(std::span<char>)>& read,
    const std::function<Outcome<void>(std::uint64_t offset, std::string_view bytes)>& chunk);

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  crypto::Sha256Digest digest{};
  bool operator==(const Chunk&) const = default;
};

struct ChunkIndex {
  std::uint64_t file_size = 0;
  std::vector<Chunk> chunks;  // in file order, end to end, covering the whole file
  bool operator==(const ChunkIndex&) const = default;
};

// Cuts and hashes a whole stream (the publisher's side).
Outcome<ChunkIndex> index_stream(const std::function<Outcome<std::size_t>(std::span<char>)>& read);

// The index file: a fixed header (magic, format version, the chunker's parameters, the file's
// size, the chunk count) and then, per chunk, its offset, length and SHA-256, little-endian.
std::string encode_index(const ChunkIndex& index);
// Reads an index of a file of `file_size` bytes: refuses another magic, version or parameters, a
// count or a size that does not match, chunks that are empty, too long, out of order or that
// leave a gap. The failure is a short description, without a prefix.
Outcome<ChunkIndex> decode_index(std::string_view bytes, std::uint64_t file_size);

// The largest index a file of `file_size` bytes can have: no index of another size is fetched.
std::uint64_t max_index_size(std::uint64_t file_size);

}  // namespace chunks
