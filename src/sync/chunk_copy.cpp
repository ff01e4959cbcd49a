#include "sync/chunk_copy.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// A digest is uniformly spread already: its first bytes make a good hash key.
struct DigestKey {
  std::size_t operator()(const crypto::Sha256Digest& digest) const {
    std::size_t key = 0;
    std::memcpy(&key, digest.data(), sizeof key);
    return key;
  }
};

bool covers(const net::RangeSet& set, net::ByteRange range) {
  const auto& ranges = set.ranges();
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), range.first,
      [](std::uint64_t at, const net::ByteRange& r) { return at < r.first; });
  if (after == ranges.begin()) return false;
  const auto& holder = *std::prev(after);
  return holder.first <= range.first && range.end <= holder.end;
}

}  // namespace

Outcome<ChunkCopy> copy_known_chunks(
    const chunks::ChunkIndex& index,
    const std::function<Outcome<std::size_t>(std::span<char>)>& read_old,
    const std::function<Outcome<void>(std::uint64_t offset, std::string_view bytes)>& write,
    const net::RangeSet& already, const std::function<bool(std::uint64_t copied)>& go_on) {
  // The places of each chunk still missing, by digest (a chunk may occur more than once), and
  // their lengths: an old chunk of a length that no missing chunk has is not worth hashing.
  std::unordered_map<crypto::Sha256Digest, std::vector<std::uint64_t>, DigestKey> wanted;
  std::unordered_set<std::uint32_t> lengths;
  for (const auto& c : index.chunks) {
    if (covers(already, {c.offset, c.offset + c.length})) continue;
    wanted[c.digest].push_back(c.offset);
    lengths.insert(c.length);
  }
  ChunkCopy result;
  if (wanted.empty()) return result;
  std::uint64_t copied = 0;
  bool all_found = false;
  auto walked = chunks::for_each_chunk(read_old, [&](std::uint64_t, std::string_view bytes) {
    if (lengths.contains(static_cast<std::uint32_t>(bytes.size()))) {
      if (const auto found = wanted.find(crypto::sha256(bytes)); found != wanted.end()) {
        for (const std::uint64_t offset : found->second) {
          if (auto written = write(offset, bytes); !written) return written;
          result.copied.add({offset, offset + bytes.size()});
          copied += bytes.size();
        }
        wanted.erase(found);
      }
    }
    // Either ends the walk without a failure: nothing left to look for, or a stop.
    all_found = wanted.empty();
    result.stopped = !go_on(copied);
    if (all_found || result.stopped) return Outcome<void>(failure(std::string()));
    return Outcome<void>{};
  });
  if (!walked && !all_found && !result.stopped) return failure(walked.error());
  return result;
}
