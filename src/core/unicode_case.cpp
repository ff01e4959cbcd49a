/*
 * Lower-cases UTF-8 text by decoding one code point at a time and looking it up in sorted tables.
 * Text that is pure ASCII takes a shorter path. Otherwise a capital sigma is settled first, from
 * the letters around it; other code points go to the table of multi-character results, then to the
 * table of pairs, and are copied unchanged when neither lists them. The two ascii_ functions use
 * no table.
 */
#include "core/unicode_case.hpp"

#include <algorithm>
#include <optional>

#include "core/utf8.hpp"

namespace {

#include "core/unicode_lower_table.inc"

constexpr char32_t capital_sigma = 0x3A3;
constexpr char32_t small_sigma = 0x3C3;
constexpr char32_t final_sigma = 0x3C2;

struct Decoded {
  char32_t cp;
  std::size_t length;
};

// One code point at i, or none when the bytes there are not UTF-8.
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
  // Plain char may be signed, so bytes are compared as unsigned values.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return Decoded{c, 1};
  std::size_t need;
  char32_t cp;
  // Limits for the first continuation byte. Narrowing them after E0, ED, F0 and F4 refuses
  // overlong forms, surrogates and values above U+10FFFF; later continuation bytes have the full
  // 80 to BF range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  // i + need is the index of the last byte, so reaching size() means the sequence is cut short.
  if (i + need >= s.size()) return std::nullopt;
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return std::nullopt;
    // Each continuation byte adds six bits: CE A3 starts as 0x0E, then (0x0E << 6) | 0x23 gives
    // 0x3A3.
    cp = (cp << 6) | (t & 0x3F);
  }
  return Decoded{cp, need + 1};
}

// The code point that ends just before position `end`, when the bytes there are UTF-8.
std::optional<Decoded> decode_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto d = decode_at(s, end - len);
    // The length must match exactly, or a shorter character followed by stray bytes would pass as
    // the one that ends here.
    if (d && d->length == len) return d;
  }
  return std::nullopt;
}

bool in_ranges(const CodeRange* first, const CodeRange* last, char32_t cp) {
  // Finds the first range that starts after cp; the range before it is the one candidate. This
  // needs ranges sorted by start and not overlapping.
  const auto* it =
      std::upper_bound(first, last, cp, [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != first && cp <= (it - 1)->last;
}

bool is_case_ignorable(char32_t cp) {
  return in_ranges(std::begin(case_ignorable_ranges), std::end(case_ignorable_ranges), cp);
}

bool is_cased(char32_t cp) {
  return in_ranges(std::begin(cased_ranges), std::end(cased_ranges), cp);
}

// Whether a cased letter comes next (forward) or last (backward), seen through case-ignorable
// characters such as apostrophes, periods and combining marks.
bool cased_beside(std::string_view s, std::size_t pos, bool forward) {
  while (forward ? pos < s.size() : pos > 0) {
    const auto d = forward ? decode_at(s, pos) : decode_before(s, pos);
    // Invalid bytes end the search as if no cased letter were there.
    if (!d) return false;
    if (!is_case_ignorable(d->cp)) return is_cased(d->cp);
    pos = forward ? pos + d->length : pos - d->length;
  }
  return false;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  append_unicode_lower(out, text);
  return out;
}

void append_unicode_lower(std::string& out, std::string_view text) {
  // Paths are nearly always ASCII: copy, then fold in place.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // What `out` held before the call must stay as it is, so folding begins here.
    const std::size_t start = out.size();
    out.append(text);
    for (auto it = out.begin() + static_cast<std::ptrdiff_t>(start); it != out.end(); ++it)
      if (*it >= 'A' && *it <= 'Z') *it = static_cast<char>(*it + 32);
    return;
  }
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    const auto d = decode_at(text, i);
    if (!d) {
      // Moving on by a single byte lets the next one start a valid sequence.
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const char32_t cp = d->cp;
    if (cp == capital_sigma) {
      // Both looks read the source text, not `out`. The sigma ending ΟΔΟΣ becomes ς, while a sigma
      // standing alone has no letter before it and becomes σ.
      const bool is_final =
          cased_beside(text, i, false) && !cased_beside(text, i + d->length, true);
      utf8_append(out, is_final ? final_sigma : small_sigma);
    } else if (const auto* m =
                   std::lower_bound(std::begin(lower_multi), std::end(lower_multi), cp,
                                    [](const LowerMulti& e, char32_t v) { return e.from < v; });
               m != std::end(lower_multi) && m->from == cp) {
      // Zero entries are unused slots of the mapping and are skipped.
      for (char32_t to : m->to)
        if (to != 0) utf8_append(out, to);
    } else if (const auto* p =
                   std::lower_bound(std::begin(lower_pairs), std::end(lower_pairs), cp,
                                    [](const LowerPair& e, char32_t v) { return e.from < v; });
               p != std::end(lower_pairs) && p->from == cp) {
      utf8_append(out, p->to);
    } else {
      out.append(text.substr(i, d->length));
    }
    i += d->length;
  }
}

bool ascii_iequal(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // `text` alone is folded, so a capital in `lower` can't match.
    if (c != lower[i]) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}
