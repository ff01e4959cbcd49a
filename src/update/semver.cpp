/*
 * Turns version text into a SemVer and ranks two of them. Parsing peels the text from the right:
 * build metadata after the first plus, then the prerelease after the first dash, then exactly
 * three numbers, and the first bad piece fails the whole text. Ranking compares the three numbers,
 * then the prerelease identifiers one by one. It relies on parsed input, since the length
 * comparison of numeric identifiers holds only without leading zeros.
 */
#include "update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty view as well, so parsing tests for emptiness separately.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

Outcome<std::uint64_t> numeric_part(std::string_view part, std::string_view whole) {
  const std::string bad = "version invalide (" + std::string(whole) + ")";
  if (part.empty() || !all_digits(part)) return failure(bad);
  // "0" passes, "01" is refused.
  if (part.size() > 1 && part.front() == '0') return failure(bad);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A number too large for 64 bits, such as 18446744073709551616, is refused rather than wrapped.
  if (error != std::errc() || end != part.data() + part.size()) return failure(bad);
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Empty pieces are kept, and empty text gives one empty piece: "1..2" yields "1", "" and "2".
  // The callers depend on this to refuse doubled, leading or trailing dots.
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Numeric identifiers compare as numbers; digits of any length are allowed, so compare by
// length first (no leading zeros) instead of converting.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // 9 ranks below 10 because it is shorter; as plain text "10" would come first.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
  if (a_num) return std::strong_ordering::less;
  if (b_num) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Outcome<SemVer> parse_semver(std::string_view text) {
  const std::string bad = "version invalide (" + std::string(text) + ")";
  SemVer v;
  std::string_view rest = text;
  // The plus must be looked for before the dash, as build metadata may contain dashes: "1.0.0+a-b"
  // has no prerelease.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (const auto piece : split(build, '.')) {
      if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_identifier_char)) {
        return failure(bad);
      }
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (const auto piece : split(rest.substr(dash + 1), '.')) {
      if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_identifier_char)) {
        return failure(bad);
      }
      // Build metadata has no such check: "+001" is accepted, "-001" is not.
      if (all_digits(piece) && piece.size() > 1 && piece.front() == '0') return failure(bad);
      v.prerelease.emplace_back(piece);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return failure(bad);
  std::uint64_t* targets[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = numeric_part(core[i], text);
    if (!n) return failure(n.error());
    *targets[i] = *n;
  }
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its prereleases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // True orders above false, so the side without a prerelease is greater; two releases compare
    // equal.
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // When the shared identifiers are equal the longer list wins: alpha ranks below alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}
