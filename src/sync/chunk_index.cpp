#include "sync/chunk_index.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace chunks {

namespace {

// 256 fixed random words, one per byte value: the same on every machine, from a fixed seed.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x766f72746c756e64ull;  // any fixed seed; part of the format
  for (auto& word : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr auto gear = make_gear();

// The top bits of the hash depend on the last 64 bytes; the low ones only on the last few. A
// stricter mask below the average size and a looser one above it keep most chunks near the
// average (normalised chunking).
constexpr std::uint64_t top_bits(int count) { return ~std::uint64_t{0} << (64 - count); }
constexpr std::uint64_t strict_mask = top_bits(18);
constexpr std::uint64_t loose_mask = top_bits(14);

constexpr char magic[8] = {'V', 'L', 'C', 'H', 'U', 'N', 'K', 'S'};
constexpr std::size_t header_size = 8 + 4 * 4 + 8 + 8;
constexpr std::size_t record_size = 8 + 4 + 32;

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  }
  return value;
}

}  // namespace

namespace {

// Rolls the hash over bytes[i, end): the position just past the first byte after which the hash
// has none of `mask`'s bits, or none (`hash` then holds the hash after the last byte). Four
// bytes per turn of the loop: the cut points are the same, with a quarter of the loop's checks.
std::optional<std::size_t> roll(const unsigned char* bytes, std::size_t i, std::size_t end,
                                std::uint64_t mask, std::uint64_t& hash) {
  std::uint64_t h = hash;
  for (; i + 4 <= end; i += 4) {
    h = (h << 1) + gear[bytes[i]];
    if ((h & mask) == 0) return i + 1;
    h = (h << 1) + gear[bytes[i + 1]];
    if ((h & mask) == 0) return i + 2;
    h = (h << 1) + gear[bytes[i + 2]];
    if ((h & mask) == 0) return i + 3;
    h = (h << 1) + gear[bytes[i + 3]];
    if ((h & mask) == 0) return i + 4;
  }
  for (; i < end; ++i) {
    h = (h << 1) + gear[bytes[i]];
    if ((h & mask) == 0) return i + 1;
  }
  hash = h;
  return std::nullopt;
}

}  // namespace

std::size_t cut(std::span<const unsigned char> data, bool last) {
  const std::size_t available = data.size();
  if (available <= min_chunk) return last ? available : 0;
  const std::size_t limit = std::min<std::size_t>(available, max_chunk);
  const std::size_t normal = std::min<std::size_t>(limit, average_chunk);
  std::uint64_t hash = 0;
  if (const auto at = roll(data.data(), min_chunk, normal, strict_mask, hash)) return *at;
  if (const auto at = roll(data.data(), normal, limit, loose_mask, hash)) return *at;
  if (limit == max_chunk) return max_chunk;
  return last ? available : 0;
}

Outcome<void> for_each_chunk(
    const std::function<Outcome<std::size_t>(std::span<char>)>& read,
    const std::function<Outcome<void>(std::uint64_t offset, std::string_view bytes)>& chunk) {
  // Large reads keep system calls few; a chunk never needs more than max_chunk bytes ahead.
  constexpr std::size_t capacity = 4u << 20;
  static_assert(capacity >= 2 * max_chunk);
  const auto buffer = std::make_unique<char[]>(capacity);
  std::size_t start = 0;
  std::size_t end = 0;
  bool at_end = false;
  std::uint64_t offset = 0;
  for (;;) {
    if (!at_end && end - start < max_chunk) {
      std::memmove(buffer.get(), buffer.get() + start, end - start);
      end -= start;
      start = 0;
      while (!at_end && end < capacity) {
        auto got = read(std::span<char>(buffer.get() + end, capacity - end));
        if (!got) return failure(got.error());
        if (*got == 0) {
          at_end = true;
        } else {
          end += *got;
        }
      }
    }
    if (start == end) return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get() + start);
    const std::size_t length = cut(std::span(bytes, end - start), at_end);
    if (auto taken = chunk(offset, std::string_view(buffer.get() + start, length)); !taken) {
      return taken;
    }
    start += length;
    offset += length;
  }
}

Outcome<ChunkIndex> index_stream(
    const std::function<Outcome<std::size_t>(std::span<char>)>& read) {
  ChunkIndex index;
  auto walked = for_each_chunk(read, [&](std::uint64_t offset, std::string_view bytes) {
    index.chunks.push_back({.offset = offset,
                            .length = static_cast<std::uint32_t>(bytes.size()),
                            .digest = crypto::sha256(bytes)});
    index.file_size = offset + bytes.size();
    return Outcome<void>{};
  });
  if (!walked) return failure(walked.error());
  return index;
}

std::string encode_index(const ChunkIndex& index) {
  std::string out(magic, sizeof magic);
  out.reserve(header_size + index.chunks.size() * record_size);
  put(out, format_version, 4);
  put(out, min_chunk, 4);
  put(out, average_chunk, 4);
  put(out, max_chunk, 4);
  put(out, index.file_size, 8);
  put(out, index.chunks.size(), 8);
  for (const auto& c : index.chunks) {
    put(out, c.offset, 8);
    put(out, c.length, 4);
    out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  }
  return out;
}

Outcome<ChunkIndex> decode_index(std::string_view bytes, std::uint64_t file_size) {
  if (bytes.size() < header_size || bytes.substr(0, sizeof magic) != std::string_view(magic, 8)) {
    return failure(std::string("not a chunk index"));
  }
  if (get(bytes, 8, 4) != format_version) {
    return failure("chunk index format " + std::to_string(get(bytes, 8, 4)) + " unknown");
  }
  if (get(bytes, 12, 4) != min_chunk || get(bytes, 16, 4) != average_chunk ||
      get(bytes, 20, 4) != max_chunk) {
    return failure(std::string("chunk index made with other chunk sizes"));
  }
  if (get(bytes, 24, 8) != file_size) {
    return failure("chunk index of a file of " + std::to_string(get(bytes, 24, 8)) +
                   " bytes, not " + std::to_string(file_size));
  }
  const std::uint64_t count = get(bytes, 32, 8);
  if (count > file_size / min_chunk + 1 || bytes.size() != header_size + count * record_size) {
    return failure(std::string("chunk index of the wrong length"));
  }
  ChunkIndex index{.file_size = file_size, .chunks = {}};
  index.chunks.reserve(count);
  std::uint64_t expected = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    const std::size_t at = header_size + n * record_size;
    Chunk c{.offset = get(bytes, at, 8), .length = static_cast<std::uint32_t>(get(bytes, at + 8, 4))};
    if (c.offset != expected || c.length == 0 || c.length > max_chunk ||
        c.length > file_size - expected) {
      return failure("chunk " + std::to_string(n) + " out of place");
    }
    std::memcpy(c.digest.data(), bytes.data() + at + 12, c.digest.size());
    expected += c.length;
    index.chunks.push_back(c);
  }
  if (expected != file_size) return failure(std::string("chunk index leaves the end uncovered"));
  return index;
}

std::uint64_t max_index_size(std::uint64_t file_size) {
  return header_size + (file_size / min_chunk + 1) * record_size;
}

}  // namespace chunks
