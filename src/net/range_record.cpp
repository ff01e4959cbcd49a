/*
 * Keeps a sorted list of disjoint half-open byte ranges and turns it into a short text and back.
 * The text holds a fixed first line, the size, the identity, one line per range and a last line
 * with a hash over all that precedes it. Decoding checks that hash first, then the header lines,
 * and passes each range through RangeSet::add, so the result is sorted and merged whatever order
 * the lines had.
 */
#include "net/range_record.hpp"

#include <algorithm>
#include <charconv>

namespace net {

namespace {

constexpr std::string_view kMagic = "vortelund-ranges 1";

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Succeeds only when digits fill the whole text: a sign, a space, a trailing character or a value
// past 64 bits fails.
bool parse_number(std::string_view text, std::uint64_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The next line without its '\n'; false when no complete line is left.
bool next_line(std::string_view& text, std::string_view& line) {
  const auto eol = text.find('\n');
  if (eol == std::string_view::npos) return false;
  line = text.substr(0, eol);
  text.remove_prefix(eol + 1);
  return true;
}

}  // namespace

void RangeSet::add(ByteRange range) {
  if (range.end <= range.first) return;
  // The strict < also finds a range that merely touches: with [0,10) and [20,30) held, adding
  // [10,20) starts at the first, absorbs both and leaves [0,30).
  auto it =
      std::lower_bound(ranges_.begin(), ranges_.end(), range,
                       [](const ByteRange& a, const ByteRange& b) { return a.end < b.first; });
  // Everything from `it` on that touches or overlaps `range` merges into it.
  auto last = it;
  while (last != ranges_.end() && last->first <= range.end) {
    range.first = std::min(range.first, last->first);
    range.end = std::max(range.end, last->end);
    ++last;
  }
  it = ranges_.erase(it, last);
  ranges_.insert(it, range);
}

std::uint64_t RangeSet::bytes() const {
  std::uint64_t total = 0;
  for (const auto& r : ranges_) total += r.size();
  return total;
}

// `at` is the first byte not yet accounted for. For size 100 with [10,20) and [50,120) held, the
// gaps are [0,10) and [20,50); `at` ends at 120, so no tail is added.
std::vector<ByteRange> RangeSet::missing(std::uint64_t size) const {
  std::vector<ByteRange> gaps;
  std::uint64_t at = 0;
  for (const auto& r : ranges_) {
    if (r.first >= size) break;
    if (r.first > at) gaps.push_back({at, r.first});
    at = std::max(at, r.end);
  }
  if (at < size) gaps.push_back({at, size});
  return gaps;
}

std::string encode_range_record(std::uint64_t size, std::string_view identity,
                                const RangeSet& done) {
  std::string text(kMagic);
  text += '\n';
  text += std::to_string(size);
  text += '\n';
  text += identity;
  text += '\n';
  for (const auto& r : done.ranges()) {
    text += std::to_string(r.first) + ' ' + std::to_string(r.end) + '\n';
  }
  // The hash is computed before the append, so it covers the text up to but not including this
  // line, as decoding expects.
  text += "end " + std::to_string(fnv1a(text)) + '\n';
  return text;
}

std::optional<RangeSet> decode_range_record(std::string_view text, std::uint64_t size,
                                            std::string_view identity) {
  // Searched from the back because the identity may itself contain this word.
  const auto end_at = text.rfind("end ");
  if (end_at == std::string_view::npos || (end_at > 0 && text[end_at - 1] != '\n')) {
    return std::nullopt;
  }
  std::string_view tail = text.substr(end_at + 4);
  if (tail.empty() || tail.back() != '\n') return std::nullopt;
  tail.remove_suffix(1);
  std::uint64_t sum = 0;
  const std::string_view body = text.substr(0, end_at);
  if (!parse_number(tail, sum) || sum != fnv1a(body)) return std::nullopt;

  std::string_view rest = body, line;
  std::uint64_t recorded_size = 0;
  if (!next_line(rest, line) || line != kMagic) return std::nullopt;
  if (!next_line(rest, line) || !parse_number(line, recorded_size) || recorded_size != size) {
    return std::nullopt;
  }
  if (!next_line(rest, line) || line != identity) return std::nullopt;
  RangeSet done;
  while (next_line(rest, line)) {
    const auto space = line.find(' ');
    ByteRange r;
    if (space == std::string_view::npos || !parse_number(line.substr(0, space), r.first) ||
        !parse_number(line.substr(space + 1), r.end) || r.first >= r.end || r.end > size) {
      return std::nullopt;
    }
    done.add(r);
  }
  if (!rest.empty()) return std::nullopt;
  return done;
}

}  // namespace net
