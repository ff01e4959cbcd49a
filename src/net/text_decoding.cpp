/*
 * Turns a response body into UTF-8 text. decode_body takes a label from the byte order mark or,
 * without one, from the charset parameter of the content type, and looks it up in a fixed table to
 * get an encoding name. That name selects the decoder: UTF-8 is sanitized, two single-byte
 * encodings are decoded here, and nearly all others go to the platform converter. A label that is
 * absent or not in the table leads to UTF-8. No state is kept between calls.
 */
#include "net/text_decoding.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/utf8.hpp"
#include "platform/text_decoding.hpp"

namespace net {

namespace {

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the result does not depend on the locale; other bytes pass as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The labels of the WHATWG Encoding Standard, by encoding. Only these are decoded: any other
// label is read as UTF-8, so a server cannot select one of the system's many other converters.
struct Encoding {
  // Compared literally in decode_body and converter_name, so a name changed here must change there
  // too.
  std::string_view name;
  std::string_view labels;  // separated by one space
};
constexpr Encoding kEncodings[] = {
    {"big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"euc-jp", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"euc-kr",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    {"gb18030", "gb18030"},
    {"gbk", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"ibm866", "866 cp866 csibm866 ibm866"},
    {"iso-2022-jp", "csiso2022jp iso-2022-jp"},
    {"iso-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"iso-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"iso-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"iso-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"iso-8859-16", "iso-8859-16"},
    {"iso-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"iso-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"iso-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"iso-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {"iso-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"iso-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"iso-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {"iso-8859-8-i", "csiso88598i iso-8859-8-i logical"},
    {"koi8-r", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"koi8-u", "koi8-ru koi8-u"},
    {"macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"replacement", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"shift_jis", "csshiftjis ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"utf-16be", "unicodefffe utf-16be"},
    {"utf-16le", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"utf-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {"windows-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    {"x-user-defined", "x-user-defined"},
};

// Compares exactly, so the label must already be lower case, as content_type_charset returns it.
// An empty label matches nothing because single spaces leave no empty entry between labels; a
// doubled space in the table would make it match.
std::optional<std::string_view> whatwg_encoding(std::string_view label) {
  for (const auto& encoding : kEncodings) {
    std::string_view labels = encoding.labels;
    while (!labels.empty()) {
      const std::size_t space = labels.find(' ');
      if (labels.substr(0, space) == label) return encoding.name;
      if (space == std::string_view::npos) break;
      labels.remove_prefix(space + 1);
    }
  }
  return std::nullopt;
}

// The system converter's name where the web's encoding is a superset of the one of the same
// name (the web decodes "euc-kr" as windows-949, "shift_jis" as windows-31j, ...).
std::string converter_name(std::string_view encoding) {
  constexpr std::pair<std::string_view, std::string_view> kSupersets[] = {
      {"big5", "BIG5-HKSCS"},         {"euc-kr", "CP949"},
      {"shift_jis", "CP932"},         {"gbk", "GB18030"},
      {"iso-8859-8-i", "ISO-8859-8"}, {"x-mac-cyrillic", "MAC-CYRILLIC"}};
  for (const auto& [web, system] : kSupersets) {
    if (web == encoding) return std::string(system);
  }
  // Names outside the list go to the platform converter as kEncodings spells them.
  return std::string(encoding);
}

// ASCII stays as it is and the upper half moves to a private-use range: 0x80 becomes U+F780 and
// 0xFF becomes U+F7FF, so the original byte can be recovered.
std::string decode_x_user_defined(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      utf8_append(out, static_cast<char32_t>(0xF780 + (b - 0x80)));
    }
  }
  return out;
}

// 0x80..0x9F of windows-1252; the five holes map to the C1 controls of the same value.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows_1252(std::string_view body) {
  std::string out;
  // A quarter more than the input, since each byte from 0x80 up grows to two or three bytes; text
  // with many of them merely reallocates.
  out.reserve(body.size() + body.size() / 4);
  for (const char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (b < 0xA0) {
      utf8_append(out, kWindows1252High[b - 0x80]);
    } else {
      // From 0xA0 up the byte equals its code point: 0xE9 is U+00E9. Only 0x80 to 0x9F needs the
      // table, where 0x80 gives U+20AC.
      utf8_append(out, b);
    }
  }
  return out;
}

}  // namespace

// Walks the parameters after the media type and returns the first non-empty charset in lower case,
// or an empty string. At the top of each round `i` stands on a ';' or is npos. For `text/html;
// charset="UTF-8"` the name is cut at '=', the quoted value is read, no further ';' is found and
// the result is utf-8.
std::string content_type_charset(std::string_view content_type) {
  const std::string_view ct = content_type;
  std::size_t i = ct.find(';');
  while (i != std::string_view::npos && i < ct.size()) {
    ++i;
    const std::size_t name_start = i;
    while (i < ct.size() && ct[i] != '=' && ct[i] != ';') ++i;
    const std::string name = lower(trim(ct.substr(name_start, i - name_start)));
    if (i >= ct.size()) break;
    // A parameter without '=' is skipped; `i` already stands on the ';' that starts the next one.
    if (ct[i] == ';') continue;
    ++i;
    while (i < ct.size() && is_http_space(ct[i])) ++i;
    std::string value;
    if (i < ct.size() && ct[i] == '"') {
      for (++i; i < ct.size() && ct[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (ct[i] == '\\' && i + 1 < ct.size()) ++i;
        value.push_back(ct[i]);
      }
      // Searching from the closing quote passes over a ';' inside the value and drops whatever
      // follows the quote.
      i = ct.find(';', i);
    } else {
      const std::size_t end = ct.find(';', i);
      value = trim(ct.substr(i, end == std::string_view::npos ? end : end - i));
      i = end;
    }
    if (name == "charset" && !value.empty()) return lower(trim(value));
  }
  return {};
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  // A byte order mark wins over the header, as in the web's decode algorithm.
  std::string label;
  // The mark is cut off so that it does not show up as U+FEFF at the start of the text.
  if (body.starts_with("\xEF\xBB\xBF")) {
    label = "utf-8";
    body.remove_prefix(3);
  } else if (body.starts_with("\xFE\xFF")) {
    label = "utf-16be";
    body.remove_prefix(2);
  } else if (body.starts_with("\xFF\xFE")) {
    label = "utf-16le";
    body.remove_prefix(2);
  } else {
    label = content_type_charset(content_type);
  }
  const auto encoding = whatwg_encoding(label);
  // A missing or unknown label ends here as well, so the body is still read.
  if (!encoding || *encoding == "utf-8") return utf8_sanitize(body);
  if (*encoding == "windows-1252") return decode_windows_1252(body);
  if (*encoding == "x-user-defined") return decode_x_user_defined(body);
  // Encodings that could be used to smuggle text past a filter decode to one replacement
  // character, as the web does.
  if (*encoding == "replacement") return body.empty() ? std::string() : "\uFFFD";
  // No text from the converter is not an error: the body is then read as UTF-8 below.
  if (auto text = platform::decode_to_utf8(body, converter_name(*encoding)))
    return std::move(*text);
  return utf8_sanitize(body);
}

}  // namespace net
