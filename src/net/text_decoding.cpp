#include "net/text_decoding.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/utf8.hpp"
#include "platform/platform.hpp"

namespace net {

namespace {

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Labels that the web decodes as UTF-8, and as windows-1252 (which includes the Latin-1 labels).
constexpr std::array<std::string_view, 6> kUtf8Labels{
    "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
constexpr std::array<std::string_view, 17> kWindows1252Labels{
    "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
    "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
    "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
    "windows-1252",   "x-cp1252"};

bool contains(auto const& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// 0x80..0x9F of windows-1252; the five holes map to the C1 controls of the same value.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows_1252(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 4);
  for (const char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (b < 0xA0) {
      utf8_append(out, kWindows1252High[b - 0x80]);
    } else {
      utf8_append(out, b);
    }
  }
  return out;
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  const std::string_view ct = content_type;
  std::size_t i = ct.find(';');
  while (i != std::string_view::npos && i < ct.size()) {
    ++i;
    const std::size_t name_start = i;
    while (i < ct.size() && ct[i] != '=' && ct[i] != ';') ++i;
    const std::string name = lower(trim(ct.substr(name_start, i - name_start)));
    if (i >= ct.size()) break;
    if (ct[i] == ';') continue;
    ++i;
    while (i < ct.size() && is_http_space(ct[i])) ++i;
    std::string value;
    if (i < ct.size() && ct[i] == '"') {
      for (++i; i < ct.size() && ct[i] != '"'; ++i) {
        if (ct[i] == '\\' && i + 1 < ct.size()) ++i;
        value.push_back(ct[i]);
      }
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
  if (label.empty() || contains(kUtf8Labels, label)) return utf8_sanitize(body);
  if (contains(kWindows1252Labels, label)) return decode_windows_1252(body);
  if (label == "utf-16" || label == "unicode" || label == "ucs-2") label = "utf-16le";
  if (auto text = platform::decode_to_utf8(body, label)) return std::move(*text);
  return utf8_sanitize(body);
}

}  // namespace net
