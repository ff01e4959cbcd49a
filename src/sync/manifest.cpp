/*
 * Turns manifest JSON into a record whose file entries are sorted by path, and keeps a copy of
 * that text and its signature in the launcher folder. A reader passes once over the text,
 * gathering all paths into one string with an offset and length for each; from_written then orders
 * them and settles repeated paths. Lookups and insertions are binary searches, so they depend on
 * that bytewise order. Entry keys are views into strings the collection owns, which is why copying
 * has to lay the text out afresh. Loading parses the stored text again, while storing writes the
 * signature before the manifest.
 */
#include "sync/manifest.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "core/utf8.hpp"
#include "platform/download_files.hpp"
#include "platform/no_links.hpp"
#include "platform/sync_files.hpp"
#include "platform/system.hpp"

namespace {

using namespace std::string_view_literals;

// Bytewise order of paths (negative, zero, positive), eight bytes at a time: sorting a large
// manifest is mostly comparing paths with long common beginnings.
int bytewise_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    // Copied rather than read through a cast pointer, since a path may start at any alignment.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // Integer order equals byte order only when the first byte is the most significant. On a
      // little-endian machine "aaaaaaab" loads with 'b' on top and "baaaaaaa" with 'a' on top, so
      // without the swap the first would wrongly compare as greater.
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y ? -1 : 1;
    }
  }
  // Fewer than eight common bytes are left. They are compared unsigned, as std::string_view does;
  // with a signed char, UTF-8 bytes from 0x80 up would sort before ASCII and the binary searches
  // would miss entries.
  for (; i < n; ++i)
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  // With equal beginnings the shorter path comes first: "Data" before "Data/a".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Bytes that may stand in a string as they are, without a closer look.
constexpr auto plain_ascii = [] {
  // Control characters, the quote, the backslash and bytes from 0x80 up stay false, so string()
  // stops its fast run there and examines them one at a time.
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// A strict JSON reader shaped after the manifest. It reads straight into the record, sees a
// member given twice (a general library's tree keeps only one) and the written kind of each
// number, and reads a 100,000-entry manifest several times faster than a general library's event
// interface did.
class ManifestReader {
 public:
  // Holds pointers into `text`, which must stay in place until read() has returned.
  explicit ManifestReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Meant for one call per reader: the position is not rewound and the error text is moved out.
  // Only white space may follow the top-level value, so `{"files":{}} x` fails.
  Outcome<InstallManifest> read() {
    InstallManifest manifest;
    space();
    if (!manifest_value(manifest)) return failure(std::move(error_));
    space();
    if (p_ != end_) {
      fail_at(p_, "trailing characters");
      return failure(std::move(error_));
    }
    return manifest;
  }

 private:
  // --- record shapes ---

  bool manifest_value(InstallManifest& m) {
    // Both the object form and the positional array form are accepted. In an object only `files`
    // is required: an absent `_version` or `lastUpdate` leaves its field at the default, and
    // unknown names are skipped after a syntax check. Each known name has its own bit in `seen`.
    if (at('{')) {
      unsigned seen = 0;
      return object([&](const std::string& name) {
               if (name == "_version"sv)
                 return member_once(seen, 1, name) && string_value(m.version);
               if (name == "lastUpdate"sv)
                 return member_once(seen, 2, name) && string_value(m.last_update);
               if (name == "files"sv) return member_once(seen, 4, name) && files_value(m);
               return skip_value();
             }) &&
             (seen & 4 ? true : fail_at(p_ - 1, "missing field `files`"));
    }
    if (at('[')) {
      return positional(3, 3, "struct InstallManifest with 3 elements", [&](std::size_t i) {
        return i == 0   ? string_value(m.version)
               : i == 1 ? string_value(m.last_update)
                        : files_value(m);
      });
    }
    return type_error("struct InstallManifest");
  }

  // Offsets are recorded instead of views because `paths` may reallocate as it grows: "a" then
  // "bc" give offsets 0 and 1, lengths 1 and 2. A path written twice is no error here; both
  // entries go to from_written, which keeps the last.
  bool files_value(InstallManifest& m) {
    if (!at('{')) return type_error("a map");
    std::string paths;
    std::vector<ManifestFiles::Written> entries;
    if (!object([&](const std::string& path) {
          ManifestFiles::Written w{paths.size(), path.size(), {}};
          // Set only while the entry's value is read, so that fail_at can name the file. It points
          // to the key buffer inside object(), so it must be cleared before that buffer is reused
          // or gone.
          path_ = &path;
          const bool ok = entry_value(w.entry);
          path_ = nullptr;
          if (!ok) return false;
          // Appended after `w` has taken the old size of `paths` as its offset; the other way
          // round each view would begin past its own path.
          paths.append(path);
          entries.push_back(std::move(w));
          return true;
        }))
      return false;
    m.files = ManifestFiles::from_written(std::move(paths), std::move(entries));
    return true;
  }

  bool entry_value(ManifestFileEntry& e) {
    if (at('{')) {
      unsigned seen = 0;
      // Keeps the entry's opening brace, so a missing field is reported where the entry begins and
      // not where it ends.
      const char* start = p_;
      if (!object([&](const std::string& name) {
            if (name == "hash"sv) return member_once(seen, 1, name) && string_value(e.hash);
            if (name == "size"sv) return member_once(seen, 2, name) && size_value(e.size);
            if (name == "chunks"sv) return member_once(seen, 4, name) && chunks_value(e.chunks);
            return skip_value();
          }))
        return false;
      if (!(seen & 1)) return fail_at(start, "missing field `hash`");
      if (!(seen & 2)) return fail_at(start, "missing field `size`");
      return true;
    }
    if (at('[')) {
      // The chunk index is optional here too: two elements are an entry without one.
      return positional(2, 3, "struct ManifestFileEntry with 2 or 3 elements", [&](std::size_t i) {
        return i == 0 ? string_value(e.hash) : i == 1 ? size_value(e.size) : chunks_value(e.chunks);
      });
    }
    return type_error("struct ManifestFileEntry");
  }

  // Fills a local and hands it over only when both fields were read, so a failure leaves `out`
  // untouched. An absent `chunks` leaves it empty, but a written `null` is a type error.
  bool chunks_value(std::optional<ManifestChunkIndex>& out) {
    ManifestChunkIndex c;
    if (at('{')) {
      unsigned seen = 0;
      const char* start = p_;
      if (!object([&](const std::string& name) {
            if (name == "hash"sv) return member_once(seen, 1, name) && string_value(c.hash);
            if (name == "size"sv) return member_once(seen, 2, name) && size_value(c.size);
            return skip_value();
          }))
        return false;
      if (!(seen & 1)) return fail_at(start, "missing field `hash`");
      if (!(seen & 2)) return fail_at(start, "missing field `size`");
    } else if (at('[')) {
      if (!positional(2, 2, "struct ManifestChunkIndex with 2 elements", [&](std::size_t i) {
            return i == 0 ? string_value(c.hash) : size_value(c.size);
          }))
        return false;
    } else {
      return type_error("struct ManifestChunkIndex");
    }
    out = std::move(c);
    return true;
  }

  bool string_value(std::string& out) {
    if (!at('"')) return type_error("a string");
    // string() appends, so whatever the field held must go first.
    out.clear();
    return string(out);
  }

  // Reads a complete JSON number before judging it, so the message can quote all of it. `1.0` and
  // `1e3` are refused although they are whole, `-0` is refused for its sign, and
  // 18446744073709551616 for not fitting in 64 bits.
  bool size_value(std::uint64_t& out) {
    if (!at('-') && !(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return type_error("u64");
    const char* start = p_;
    Number n;
    if (!number(n)) return false;
    if (!n.integer)
      return fail_at(start,
                     "invalid type: floating point `" + std::string(start, p_) + "`, expected u64");
    if (n.negative || n.overflow)
      return fail_at(start,
                     "invalid value: integer `" + std::string(start, p_) + "`, expected u64");
    out = n.value;
    return true;
  }

  // Has to run before the member's value is read: a nested object would overwrite key_start_, and
  // the error would then point at the wrong key. `bit` must be a single bit unique to that name
  // within the object.
  bool member_once(unsigned& seen, unsigned bit, const std::string& name) {
    if (seen & bit) return fail_at(key_start_, "duplicate field `" + name + "`");
    seen |= bit;
    return true;
  }

  // --- JSON grammar ---

  bool at(char c) const { return p_ < end_ && *p_ == c; }

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Reads the members of an object; `member` reads the value after the colon.
  template <class Member>
  bool object(Member member) {
    // Expects the position to be on the opening brace. `member` must consume exactly one value and
    // return false only after an error has been set; on success the position is just past the
    // closing brace.
    ++p_;
    space();
    if (at('}')) return ++p_, true;
    std::string name;
    for (;;) {
      if (!at('"'))
        return fail_at(p_, p_ == end_ ? "EOF while parsing an object" : "key must be a string");
      key_start_ = p_;
      // One buffer serves all keys of the object, so a callback that needs the name later must
      // copy it.
      name.clear();
      if (!string(name)) return false;
      space();
      if (!at(':')) return fail_at(p_, p_ == end_ ? "EOF while parsing an object" : "expected `:`");
      ++p_;
      space();
      if (!member(name)) return false;
      space();
      // After a comma the loop insists on another key, so `{"a":1,}` fails with "key must be a
      // string".
      if (at(',')) {
        ++p_;
        space();
        continue;
      }
      if (at('}')) return ++p_, true;
      return fail_at(p_, p_ == end_ ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }

  // Reads an array that must hold from `fewest` to `count` values.
  template <class Element>
  bool positional(std::size_t fewest, std::size_t count, const char* expected, Element element) {
    const char* start = p_;
    ++p_;
    space();
    std::size_t n = 0;
    if (!at(']')) {
      for (;;) {
        // Surplus elements are still read, by skip_value, so that the length error can give the
        // true count: four values where three are allowed report "invalid length 4". `element`
        // therefore never sees an index of `count` or more.
        if (!(n < count ? element(n) : skip_value())) return false;
        ++n;
        space();
        if (at(',')) {
          ++p_;
          space();
          continue;
        }
        if (at(']')) break;
        return fail_at(p_, p_ == end_ ? "EOF while parsing a list" : "expected `,` or `]`");
      }
    }
    ++p_;
    // Checked after the closing bracket, but reported at the opening one.
    if (n < fewest || n > count)
      return fail_at(start, "invalid length " + std::to_string(n) + ", expected " + expected);
    return true;
  }

  // Reads a string starting at its opening quote into `out` (appended), checking UTF-8.
  bool string(std::string& out) {
    ++p_;
    // `run` marks the first byte not yet copied. Bytes are appended in one piece at the closing
    // quote or before an escape, not one by one.
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return fail_at(p_, "EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        // The escape has added its decoded character itself, so the next run starts behind it.
        run = p_;
      } else if (c < 0x20) {
        return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        ++p_;
        // Plain ASCII runs are the bulk of a manifest.
        while (p_ < end_ && plain_ascii[static_cast<unsigned char>(*p_)]) ++p_;
      } else {
        // The whole remaining text is offered, not just this string. A length of 0 means no valid
        // sequence starts here; otherwise the sequence is stepped over and copied later with its
        // run.
        const std::size_t n =
            utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (n == 0) return fail_at(p_, "invalid UTF-8 in string");
        p_ += n;
      }
    }
  }

  bool escape(std::string& out) {
    const char* start = p_;
    if (end_ - p_ < 2) return fail_at(p_, "EOF while parsing a string");
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail_at(start, "invalid escape");
    }
    char32_t unit = 0;
    if (!hex4(unit)) return false;
    // A surrogate alone is no character and has no valid UTF-8 form, so a low half without a high
    // one before it is refused, as is a high half that no low one follows.
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      return fail_at(start, "lone trailing surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      char32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
        return fail_at(start, "lone leading surrogate in hex escape");
      p_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail_at(start, "lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8_append(out, unit);
    return true;
  }

  // Needs four digits of either case, each shifting the earlier ones up by four bits: `00e9` gives
  // 0xE9. On a bad digit the position stays on it for the message.
  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return fail_at(p_, "EOF while parsing a string");
    out = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const char c = *p_;
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<char32_t>(c - 'A' + 10);
      else
        return fail_at(p_, "invalid escape");
    }
    return true;
  }

  // `value` is the magnitude without the sign, and means the written number only when `integer` is
  // true and `overflow` false.
  struct Number {
    bool negative = false;
    bool integer = true;
    bool overflow = false;
    std::uint64_t value = 0;
  };

  bool digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }

  bool number(Number& n) {
    if (at('-')) {
      n.negative = true;
      ++p_;
    }
    if (!digit()) return fail_at(p_, "invalid number");
    // A leading zero ends the integer part, as JSON demands. Of `012` only the 0 is read, and the
    // caller then fails on the `1` where it wanted a comma or a closing bracket.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        // Tests before multiplying whether value * 10 + d would pass UINT64_MAX. With value
        // 1844674407370955161 a 5 still fits, and a 6 does not. Reading goes on after an overflow
        // so that the position ends behind the whole number.
        if (n.value > (UINT64_MAX - d) / 10) n.overflow = true;
        n.value = n.value * 10 + d;
        ++p_;
      }
    }
    if (at('.')) {
      n.integer = false;
      ++p_;
      if (!digit()) return fail_at(p_, "invalid number");
      while (digit()) ++p_;
    }
    if (at('e') || at('E')) {
      n.integer = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digit()) return fail_at(p_, "invalid number");
      while (digit()) ++p_;
    }
    return true;
  }

  // Does not look at what follows the word; `truex` fails afterwards, when the caller finds
  // neither a separator nor the end.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return fail_at(p_, "expected value");
    p_ += word.size();
    return true;
  }

  // Passes over one value of any kind and depth, checking its syntax; the nesting is kept on a
  // heap stack, not the call stack.
  bool skip_value() {
    // The closing brackets still owed, innermost last. For `{"a":[1,2]}` it grows to `}` then `]`,
    // loses `]` after the 2 and `}` at the end, and the empty stack ends the call.
    std::vector<char> open;
    for (;;) {
      // A value starts here.
      bool opened = false;
      if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
      switch (*p_) {
        case '{':
        case '[':
          open.push_back(*p_ == '{' ? '}' : ']');
          ++p_;
          space();
          // An empty container is already a complete value, so it is popped here and handled below
          // like a scalar.
          if (at(open.back())) {
            ++p_;
            open.pop_back();
          } else {
            opened = true;
          }
          break;
        case '"': {
          // The text is thrown away, but decoding it still checks its escapes and UTF-8.
          std::string ignored;
          if (!string(ignored)) return false;
          break;
        }
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          Number n;
          if (!at('-') && !digit()) return fail_at(p_, "expected value");
          if (!number(n)) return false;
        }
      }
      // A container with content: its first value is read next, and in an object the key must be
      // passed first.
      if (opened) {
        if (open.back() == '}' && !key_and_colon()) return false;
        continue;
      }
      // After a complete value: close containers, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        space();
        if (at(',')) {
          ++p_;
          space();
          if (open.back() == '}' && !key_and_colon()) return false;
          break;
        }
        // Closing one container completes a value of the one around it, so the loop looks again
        // for a comma or a further closing bracket.
        if (at(open.back())) {
          ++p_;
          open.pop_back();
          continue;
        }
        return fail_at(p_, p_ == end_           ? "EOF while parsing a value"
                           : open.back() == '}' ? "expected `,` or `}`"
                                                : "expected `,` or `]`");
      }
    }
  }

  // Leaves the position on the value. Keys are not compared here, so a name repeated inside a
  // skipped object goes unnoticed, unlike in the record's own objects.
  bool key_and_colon() {
    if (!at('"'))
      return fail_at(p_, p_ == end_ ? "EOF while parsing an object" : "key must be a string");
    std::string ignored;
    if (!string(ignored)) return false;
    space();
    if (!at(':')) return fail_at(p_, p_ == end_ ? "EOF while parsing an object" : "expected `:`");
    ++p_;
    space();
    return true;
  }

  // The value here is of the wrong kind: name what it is, or report its syntax error.
  bool type_error(const char* expected) {
    // Scalars are read through first, so a malformed one such as `tru` is reported as a syntax
    // error rather than a wrong type. Objects and arrays are named from their opening bracket
    // alone. A size written as "5" gives: invalid type: string "5", expected u64.
    const char* start = p_;
    std::string found;
    if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
    switch (*p_) {
      case '{':
        found = "map";
        break;
      case '[':
        found = "sequence";
        break;
      case '"': {
        std::string text;
        if (!string(text)) return false;
        found = "string \"" + text + "\"";
        break;
      }
      case 't':
        if (!literal("true")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        if (!literal("false")) return false;
        found = "boolean `false`";
        break;
      case 'n':
        if (!literal("null")) return false;
        found = "null";
        break;
      default: {
        Number n;
        if (!at('-') && !digit()) return fail_at(p_, "expected value");
        if (!number(n)) return false;
        found = std::string(n.integer ? "integer `" : "floating point `") + std::string(start, p_) +
                "`";
      }
    }
    return fail_at(start, "invalid type: " + found + ", expected " + expected);
  }

  // Returns false in every case, so callers can return its result directly. Line and column are
  // counted from the start of the text only now, which spares the reading loops any bookkeeping;
  // both begin at 1, and the column counts bytes, not characters.
  bool fail_at(const char* where, std::string text) {
    if (path_ != nullptr) text += " (files: \"" + *path_ + "\")";
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* c = begin_; c < where; ++c) {
      if (*c == '\n') {
        ++line;
        line_start = c + 1;
      }
    }
    error_ = text + " at line " + std::to_string(line) + " column " +
             std::to_string(where - line_start + 1);
    return false;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // Opening quote of the key object() read last, for the duplicate-field message.
  const char* key_start_ = nullptr;
  const std::string* path_ = nullptr;  // the entry being read, for messages
  std::string error_;
};

}  // namespace

ManifestFiles ManifestFiles::from_written(std::string paths, std::vector<Written> written) {
  ManifestFiles files;
  // The string sits on the heap behind a pointer, so views into it stay good when `storage_` grows
  // or the collection is moved. A short string held directly could carry its characters along and
  // leave the views behind.
  const std::string_view text =
      *files.storage_.emplace_back(std::make_unique<std::string>(std::move(paths)));
  const auto path_of = [&](const Written& w) { return text.substr(w.offset, w.length); };
  // Servers usually write their entries sorted; they are then taken as they are.
  bool ascending = true;
  // Strictly ascending: two equal neighbours count as unsorted, which sends repeated paths through
  // the sorting branch where they are dropped.
  for (std::size_t i = 1; i < written.size() && ascending; ++i)
    ascending = bytewise_compare(path_of(written[i - 1]), path_of(written[i])) < 0;
  if (ascending) {
    files.entries_.reserve(written.size());
    for (auto& w : written) files.entries_.emplace_back(path_of(w), std::move(w.entry));
    return files;
  }
  // Sort small keys (a path and its place in the text) rather than whole entries; the place
  // breaks ties, so of equal paths the one written last comes last and is the one kept.
  std::vector<std::pair<std::string_view, std::size_t>> order;
  order.reserve(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) order.emplace_back(path_of(written[i]), i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const int c = bytewise_compare(a.first, b.first);
    return c < 0 || (c == 0 && a.second < b.second);
  });
  auto packed = std::make_unique<std::string>();
  packed->reserve(text.size());
  std::vector<std::pair<std::size_t, std::size_t>>
      places;  // offset in `packed`, entry in `written`
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Skips all but the last of equal paths. Written as "b", "a", "b", the order is a(1), b(0),
    // b(2); b(0) is passed over, leaving the packed text "ab" with places (0,1) and (1,2).
    if (i + 1 < order.size() && order[i + 1].first == order[i].first) continue;
    places.emplace_back(packed->size(), order[i].second);
    packed->append(order[i].first);
  }
  // Paths laid out again in walking order, for the walks that follow.
  files.entries_.reserve(places.size());
  // Views are taken only now that `packed` has stopped growing.
  for (const auto& [offset, index] : places)
    files.entries_.emplace_back(std::string_view(*packed).substr(offset, written[index].length),
                                std::move(written[index].entry));
  // Only here may the original text go: `order` pointed into it until the packed copy was
  // finished, and the entries now point into `packed`.
  files.storage_.clear();
  files.storage_.push_back(std::move(packed));
  return files;
}

// The copied entries still hold views into the other collection's text; repack() gives them text
// of their own, without which they would dangle once `other` is gone.
ManifestFiles::ManifestFiles(const ManifestFiles& other) : entries_(other.entries_) { repack(); }

// Joins all paths into one new string and points the entries at it, keeping their order. The
// strings the entries pointed to before must still be alive on entry.
void ManifestFiles::repack() {
  std::size_t total = 0;
  for (const auto& e : entries_) total += e.first.size();
  auto text = std::make_unique<std::string>();
  text->reserve(total);
  for (const auto& e : entries_) text->append(e.first);
  std::size_t offset = 0;
  // A second pass with the same lengths in the same order finds each path again, so no offsets
  // need storing.
  for (auto& e : entries_) {
    const std::size_t length = e.first.size();
    e.first = std::string_view(*text).substr(offset, length);
    offset += length;
  }
  // Released last, since the first pass may have read its paths from these strings.
  storage_.clear();
  storage_.push_back(std::move(text));
}

ManifestFiles& ManifestFiles::operator=(const ManifestFiles& other) {
  // Builds the copy first and then moves it in, so a copy that throws leaves this collection as it
  // was. The temporary must select a move assignment; otherwise the operator would call itself.
  if (this != &other) *this = ManifestFiles(other);
  return *this;
}

// Gives null when the path is absent. The comparison of std::string_view is bytewise and unsigned,
// the same order from_written established. The pointer is into `entries_`, so a later insertion
// can invalidate it.
const ManifestFileEntry* ManifestFiles::find(std::string_view path) const {
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), path,
                       [](const value_type& e, std::string_view p) { return e.first < p; });
  return it != entries_.end() && it->first == path ? &it->second : nullptr;
}

// Keeps the entries sorted and their paths unique. For a known path only the entry is replaced and
// the existing key stays.
void ManifestFiles::insert_or_assign(std::string_view path, ManifestFileEntry entry) {
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), path,
                       [](const value_type& e, std::string_view p) { return e.first < p; });
  if (it != entries_.end() && it->first == path) {
    it->second = std::move(entry);
  } else {
    // A new path gets a string of its own, so the caller's view need not outlive the call and the
    // other keys stay where they are.
    const std::string& text = *storage_.emplace_back(std::make_unique<std::string>(path));
    entries_.emplace(it, text, std::move(entry));
  }
}

std::string install_manifest_url(const Deployment& d) {
  return d.server_url + "/repo/client/install-manifest.json";
}
std::string required_manifest_url(const Deployment& d) {
  return d.server_url + "/repo/client/required-manifest.json";
}
std::string remote_manifest_url(const Deployment& d) {
  return d.server_url + "/repo/client/new-manifest.json";
}

// Checks syntax and shape only; paths and hashes are passed on as written. The record holds
// copies, so `text` may go after the call.
Outcome<InstallManifest> parse_manifest(std::string_view text) {
  return ManifestReader(text).read();
}

// A file that cannot be read, is not valid UTF-8 or does not parse gives the same empty result, so
// a damaged copy counts as none. A signature that cannot be read becomes an empty string, and none
// is verified here.
std::optional<ManifestWithText> load_stored_manifest(const std::filesystem::path& launcher_folder) {
  auto text = platform::read_whole_file(launcher_folder / stored_manifest_name);
  if (!text || !utf8_valid(*text)) return std::nullopt;
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::nullopt;
  auto signature = platform::read_whole_file(launcher_folder / stored_signature_name);
  return ManifestWithText{std::move(*manifest), std::move(*text),
                          signature ? std::move(*signature) : std::string()};
}

Outcome<void> store_manifest(const std::filesystem::path& launcher_folder,
                             const ManifestWithText& remote) {
  // The signature first: a stop between the two writes leaves a signature that does not match
  // the stored text, which proves nothing, rather than an old proof beside a new text.
  if (!remote.signature.empty()) {
    // A failure here returns before the manifest is touched, so the earlier stored text stays.
    if (auto written = write_stored_copy(launcher_folder, stored_signature_name, remote.signature);
        !written) {
      return written;
    }
  } else if (platform::metadata(launcher_folder / stored_signature_name)) {
    // The new text came without a signature, so the old one must go before that text is written.
    if (auto removed =
            platform::remove_below(launcher_folder, launcher_folder / stored_signature_name);
        !removed) {
      return failure("Écriture " + std::string(stored_signature_name) +
                     " échouée: " + removed.error());
    }
  }
  return write_stored_copy(launcher_folder, stored_manifest_name, remote.text);
}

Outcome<void> write_stored_copy(const std::filesystem::path& launcher_folder, std::string_view name,
                                std::string_view text) {
  const auto failed = [&](const std::string& error) {
    return failure("Écriture " + std::string(name) + " échouée: " + error);
  };
  // Written beside and renamed over: a crash midway never leaves half a stored manifest, and a
  // link planted under the name is replaced, not written through.
  const auto target = launcher_folder / name;
  // Placed in the same folder so that the rename stays within one volume; "a.json" is written as
  // ".a.json.tmp".
  const auto temporary = launcher_folder / ("." + std::string(name) + ".tmp");
  auto file = platform::OutputFile::create_new_below(launcher_folder, temporary);
  if (!file) return failed(file.error());
  auto written = file->write_all(text);
  // Each step runs only if the one before succeeded. Closing comes before the rename, so an error
  // that shows up only on closing still leaves the old target in place.
  if (written) written = file->close();
  if (written) written = platform::rename_below(launcher_folder, temporary, target);
  if (!written) {
    (void)platform::remove_below(launcher_folder, temporary);
    // Reports the first failure; the result of the clean-up is dropped so that it cannot hide the
    // cause.
    return failed(written.error());
  }
  return {};
}
