// Which byte ranges of a file being downloaded are already in its temporary file. A file fetched
// in ranges fills its temporary file out of order, so its length proves nothing; this record,
// kept in a small file beside the temporary file, is what lets a new run reuse what a stopped or
// killed one received. Its text names the file's size and identity (its digest) and ends with a
// checksum, so a record of another file, or one cut short, is never believed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Bytes [first, end) of a file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - first; }
  bool operator==(const ByteRange&) const = default;
};

// A set of ranges, kept sorted and merged.
class RangeSet {
 public:
  void add(ByteRange range);
  void clear() { ranges_.clear(); }
  const std::vector<ByteRange>& ranges() const { return ranges_; }
  std::uint64_t bytes() const;
  // What [0, size) still lacks, in order.
  std::vector<ByteRange> missing(std::uint64_t size) const;

 private:
  std::vector<ByteRange> ranges_;
};

// The record's text for a file of `size` bytes known as `identity` (no line breaks).
std::string encode_range_record(std::uint64_t size, std::string_view identity,
                                const RangeSet& done);

// The ranges a record holds, or none when it is malformed, damaged, or names another size or
// identity (the file is then fetched anew).
std::optional<RangeSet> decode_range_record(std::string_view text, std::uint64_t size,
                                            std::string_view identity);

}  // namespace net
