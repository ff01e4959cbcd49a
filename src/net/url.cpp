#include "net/url.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/utf8.hpp"

namespace net {

namespace {

constexpr int eof = -1;

// Failure descriptions.
constexpr const char* no_base_text = "relative URL without a base";
constexpr const char* opaque_base_text = "relative URL with a base that cannot have relative URLs";
constexpr const char* empty_host_text = "empty host";
constexpr const char* bad_port_text = "invalid port number";
constexpr const char* bad_ipv4_text = "invalid IPv4 address";
constexpr const char* bad_ipv6_text = "invalid IPv6 address";
constexpr const char* bad_host_char_text = "invalid host character";
constexpr const char* bad_domain_char_text = "invalid domain character";
constexpr const char* bad_idna_text = "invalid international domain name";
constexpr const char* unicode_domain_text = "international domain names are not supported";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::special_query:
      if (c == '\'') return true;
      [[fallthrough]];
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::userinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
          c == '|') {
        return true;
      }
      [[fallthrough]];
    case EncodeSet::path:
      return c == '?' || c == '^' || c == '`' || c == '{' || c == '}' ||
             in_encode_set(c, EncodeSet::query);
  }
  return true;
}

void percent_encode(std::string& out, int c, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  if (!in_encode_set(byte, set)) {
    out += static_cast<char>(byte);
    return;
  }
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_forbidden_host_char(unsigned char c) {
  using namespace std::string_view_literals;
  return "\0\t\n\r #/:<>?@[\\]^|"sv.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// --- IPv4 ---

// Values above 2^32 are kept at 2^32: every such value is refused anyway.
constexpr std::uint64_t ipv4_overflow = 0x1'0000'0000;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : in) {
    const bool ok = radix == 16 ? is_hex(ch) : (ch >= '0' && ch < '0' + radix);
    if (!ok) return std::nullopt;
    if (value < ipv4_overflow) value = value * radix + hex_value(ch);
    if (value > ipv4_overflow) value = ipv4_overflow;
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (const char ch : last) all_digits = all_digits && is_digit(ch);
  return all_digits || parse_ipv4_number(last).has_value();
}

Outcome<std::string> parse_ipv4(std::string_view in) {
  auto parts = split(in, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(bad_ipv4_text);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return failure(bad_ipv4_text);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure(bad_ipv4_text);
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure(bad_ipv4_text);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// --- IPv6 ---

std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : eof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != eof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int numbers_seen = 0;
      while (at(p) != eof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        int number = -1;
        while (is_digit(at(p))) {
          if (number == 0) return std::nullopt;  // no leading zero
          number = (number < 0 ? 0 : number * 10) + (at(p) - '0');
          if (number > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == eof) return std::nullopt;
    } else if (at(p) != eof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      compress = i;
      best = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::string hex;
    for (unsigned v = address[i]; v != 0 || hex.empty(); v >>= 4)
      hex.insert(hex.begin(), digits[v & 0xF]);
    out += hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- Domains ---

// RFC 3492 decoding of the part after "xn--"; none when it is not well-formed.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  constexpr std::uint32_t max = 0x7FFF'FFFF;
  std::u32string out;
  std::size_t pos = 0;
  if (const auto delimiter = in.rfind('-'); delimiter != std::string_view::npos) {
    for (std::size_t i = 0; i < delimiter; ++i) out += static_cast<char32_t>(in[i]);
    pos = delimiter + 1;
  }
  const auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= in.size()) return std::nullopt;
      const char ch = in[pos++];
      std::uint32_t digit;
      if (ch >= 'a' && ch <= 'z') {
        digit = static_cast<std::uint32_t>(ch - 'a');
      } else if (ch >= '0' && ch <= '9') {
        digit = static_cast<std::uint32_t>(ch - '0' + 26);
      } else {
        return std::nullopt;
      }
      if (digit > (max - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (digit < t) break;
      if (w > max / (base - t)) return std::nullopt;
      w *= base - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > max - n) return std::nullopt;
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// Checks what can be checked without the Unicode tables: a Punycode label must decode, must
// decode to something that needed encoding, and cannot hide characters that mapping would change.
bool acceptable_ace_label(std::string_view label) {
  const auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  bool any_non_ascii = false;
  for (const char32_t cp : *decoded) {
    if (cp >= 0x80) any_non_ascii = true;
    if (cp == '.' || (cp >= 'A' && cp <= 'Z')) return false;
  }
  return any_non_ascii;
}

Outcome<std::string> domain_to_ascii(std::string_view domain) {
  std::string ascii;
  ascii.reserve(domain.size());
  for (const char ch : domain) {
    if (static_cast<unsigned char>(ch) >= 0x80) return failure(unicode_domain_text);
    ascii += lower(static_cast<unsigned char>(ch));
  }
  for (const auto label : split(ascii, '.')) {
    if (label.starts_with("xn--") && !acceptable_ace_label(label)) return failure(bad_idna_text);
  }
  for (const char ch : ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(ch)))
      return failure(bad_domain_char_text);
  }
  return ascii;
}

Outcome<std::string> parse_opaque_host(std::string_view in) {
  std::string out;
  for (const char ch : in) {
    if (ch != '%' && is_forbidden_host_char(static_cast<unsigned char>(ch))) {
      return failure(bad_host_char_text);
    }
    percent_encode(out, static_cast<unsigned char>(ch), EncodeSet::c0_control);
  }
  return out;
}

Outcome<std::string> parse_host(std::string_view in, bool opaque) {
  if (in.starts_with('[')) {
    if (!in.ends_with(']')) return failure(bad_ipv6_text);
    const auto pieces = parse_ipv6_pieces(in.substr(1, in.size() - 2));
    if (!pieces) return failure(bad_ipv6_text);
    return serialize_ipv6(*pieces);
  }
  if (opaque) return parse_opaque_host(in);
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return ascii;
  if (ascii->empty()) return failure(empty_host_text);
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The parser's input: valid UTF-8, no leading or trailing C0 control or space, no tab or newline.
std::string clean_input(std::string_view raw) {
  std::string text = utf8_sanitize(raw);
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  }
  return out;
}

}  // namespace

// The basic URL parser's state machine, one byte at a time: every decision it takes is on ASCII,
// and percent-encoding a code point is percent-encoding its UTF-8 bytes.
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  Outcome<Url> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (p_ = 0;; ++p_) {
      const int c =
          p_ < size ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)]) : eof;
      if (auto error = step(c)) return failure(std::move(*error));
      if (p_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  std::string_view remaining() const {
    return std::string_view(input_).substr(static_cast<std::size_t>(p_) + 1);
  }
  std::string_view from_pointer() const {
    return std::string_view(input_).substr(static_cast<std::size_t>(p_));
  }
  bool remaining_starts_with(char ch) const { return remaining().starts_with(ch); }

  void set_scheme(std::string scheme) {
    special_ = is_special_scheme(scheme);
    url_.scheme_ = std::move(scheme);
  }

  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  bool ends_authority(int c) const { return c == eof || c == '?' || c == '#' || is_slash(c); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  void start_query() {
    url_.query_ = "";
    state_ = State::query;
  }
  void start_fragment() {
    url_.fragment_ = "";
    state_ = State::fragment;
  }

  using Error = std::optional<std::string>;

  Error set_host(std::string_view text) {
    auto host = parse_host(text, !special_);
    if (!host) return std::move(host.error());
    url_.host_ = std::move(*host);
    return std::nullopt;
  }

  Error step(int c);

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  std::string buffer_;
  std::ptrdiff_t p_ = 0;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

UrlParser::Error UrlParser::step(int c) {
  switch (state_) {
    case State::scheme_start:
      if (is_alpha(c)) {
        buffer_ += lower(c);
        state_ = State::scheme;
      } else {
        state_ = State::no_scheme;
        --p_;
      }
      return std::nullopt;

    case State::scheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += lower(c);
      } else if (c == ':') {
        set_scheme(std::exchange(buffer_, {}));
        if (url_.scheme_ == "file") {
          state_ = State::file;
        } else if (special_ && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::special_relative_or_authority;
        } else if (special_) {
          state_ = State::special_authority_slashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::path_or_authority;
          ++p_;
        } else {
          url_.opaque_path_ = "";
          state_ = State::opaque_path;
        }
      } else {
        // Not a scheme after all: start over as a relative reference.
        buffer_.clear();
        state_ = State::no_scheme;
        p_ = -1;
      }
      return std::nullopt;

    case State::no_scheme:
      if (!base_) return no_base_text;
      if (base_->has_opaque_path()) {
        if (c != '#') return opaque_base_text;
        set_scheme(base_->scheme_);
        url_.opaque_path_ = base_->opaque_path_;
        url_.query_ = base_->query_;
        start_fragment();
        return std::nullopt;
      }
      state_ = base_->scheme_ != "file" ? State::relative : State::file;
      --p_;
      return std::nullopt;

    case State::special_relative_or_authority:
      if (c == '/' && remaining_starts_with('/')) {
        state_ = State::special_authority_ignore_slashes;
        ++p_;
      } else {
        state_ = State::relative;
        --p_;
      }
      return std::nullopt;

    case State::path_or_authority:
      if (c == '/') {
        state_ = State::authority;
      } else {
        state_ = State::path;
        --p_;
      }
      return std::nullopt;

    case State::relative:
      set_scheme(base_->scheme_);
      if (is_slash(c)) {
        state_ = State::relative_slash;
        return std::nullopt;
      }
      copy_base_authority();
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != eof) {
        url_.query_.reset();
        shorten_path();
        state_ = State::path;
        --p_;
      }
      return std::nullopt;

    case State::relative_slash:
      if (special_ && (c == '/' || c == '\\')) {
        state_ = State::special_authority_ignore_slashes;
      } else if (c == '/') {
        state_ = State::authority;
      } else {
        copy_base_authority();
        state_ = State::path;
        --p_;
      }
      return std::nullopt;

    case State::special_authority_slashes:
      state_ = State::special_authority_ignore_slashes;
      if (c == '/' && remaining_starts_with('/')) {
        ++p_;
      } else {
        --p_;
      }
      return std::nullopt;

    case State::special_authority_ignore_slashes:
      if (c != '/' && c != '\\') {
        state_ = State::authority;
        --p_;
      }
      return std::nullopt;

    case State::authority:
      if (c == '@') {
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (const char ch : buffer_) {
          if (ch == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          percent_encode(password_token_seen_ ? url_.password_ : url_.username_, ch,
                         EncodeSet::userinfo);
        }
        buffer_.clear();
      } else if (ends_authority(c)) {
        if (at_sign_seen_ && buffer_.empty()) return empty_host_text;
        // Read the text after the credentials again, as the host.
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::host;
      } else {
        buffer_ += static_cast<char>(c);
      }
      return std::nullopt;

    case State::host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return empty_host_text;
        if (auto error = set_host(buffer_)) return error;
        buffer_.clear();
        state_ = State::port;
      } else if (ends_authority(c)) {
        --p_;
        if (special_ && buffer_.empty()) return empty_host_text;
        if (auto error = set_host(buffer_)) return error;
        buffer_.clear();
        state_ = State::path_start;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
      }
      return std::nullopt;

    case State::port:
      if (is_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (ends_authority(c)) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (const char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            if (port > 65535) return bad_port_text;
          }
          if (default_port(url_.scheme_) == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::path_start;
        --p_;
      } else {
        return bad_port_text;
      }
      return std::nullopt;

    case State::file:
      set_scheme("file");
      url_.host_ = "";
      if (c == '/' || c == '\\') {
        state_ = State::file_slash;
      } else if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != eof) {
          url_.query_.reset();
          if (starts_with_windows_drive_letter(from_pointer())) {
            url_.path_.clear();
          } else {
            shorten_path();
          }
          state_ = State::path;
          --p_;
        }
      } else {
        state_ = State::path;
        --p_;
      }
      return std::nullopt;

    case State::file_slash:
      if (c == '/' || c == '\\') {
        state_ = State::file_host;
      } else {
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          // A path relative to a drive stays on the base's drive.
          if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
              is_normalized_windows_drive_letter(base_->path_[0])) {
            url_.path_.push_back(base_->path_[0]);
          }
        }
        state_ = State::path;
        --p_;
      }
      return std::nullopt;

    case State::file_host:
      if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (is_windows_drive_letter(buffer_)) {
          // "file://C:/x" names a drive, not a host: the buffer becomes the first segment.
          state_ = State::path;
        } else if (buffer_.empty()) {
          url_.host_ = "";
          state_ = State::path_start;
        } else {
          if (auto error = set_host(buffer_)) return error;
          if (url_.host_ == "localhost") url_.host_ = "";
          buffer_.clear();
          state_ = State::path_start;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return std::nullopt;

    case State::path_start:
      if (special_) {
        state_ = State::path;
        if (c != '/' && c != '\\') --p_;
      } else if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != eof) {
        state_ = State::path;
        if (c != '/') --p_;
      }
      return std::nullopt;

    case State::path:
      if (c == eof || is_slash(c) || c == '?' || c == '#') {
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!is_slash(c)) url_.path_.emplace_back();
        } else if (is_single_dot(buffer_)) {
          if (!is_slash(c)) url_.path_.emplace_back();
        } else {
          if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          url_.path_.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (c == '?') start_query();
        if (c == '#') start_fragment();
      } else {
        percent_encode(buffer_, c, EncodeSet::path);
      }
      return std::nullopt;

    case State::opaque_path:
      if (c == '?' || c == '#') {
        // Spaces that would end the serialisation are dropped, so that it parses back the same.
        auto& path = *url_.opaque_path_;
        while (!path.empty() && path.back() == ' ') path.pop_back();
        if (c == '?') {
          start_query();
        } else {
          start_fragment();
        }
      } else if (c != eof) {
        percent_encode(*url_.opaque_path_, c, EncodeSet::c0_control);
      }
      return std::nullopt;

    case State::query:
      if (c == '#') {
        start_fragment();
      } else if (c != eof) {
        percent_encode(*url_.query_, c, special_ ? EncodeSet::special_query : EncodeSet::query);
      }
      return std::nullopt;

    case State::fragment:
      if (c != eof) percent_encode(*url_.fragment_, c, EncodeSet::fragment);
      return std::nullopt;
  }
  return std::nullopt;
}

Outcome<Url> parse_url(std::string_view input, const Url* base) {
  return UrlParser(clean_input(input), base).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::href() const {
  std::string out = scheme_ + ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ':' + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ':' + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without "/." the path "//x" would read back as the host x.
    out += "/.";
  }
  out += pathname();
  if (query_) out += '?' + *query_;
  if (fragment_) out += '#' + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = parse_url(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "file" || !is_special()) return "null";
  return scheme_ + "://" + host();
}

std::string Url::protocol() const { return scheme_ + ':'; }

std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return *host_;
  return *host_ + ':' + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(""); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : ""; }

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? '?' + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string();
}

}  // namespace net
