// Windows: character sets through the system's code pages. The labels arrive in lower case.
#include "platform/text_decoding.hpp"

#include <windows.h>

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace platform {

namespace {

struct CodePageLabel {
  std::string_view label;
  UINT code_page;
};

// The labels of the web's encodings that the system's code pages carry.
constexpr CodePageLabel code_pages[] = {
    {"iso-8859-2", 28592},  {"iso8859-2", 28592},    {"latin2", 28592},      {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},  {"iso-8859-5", 28595},   {"iso-8859-6", 28596},  {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},  {"iso-8859-9", 28599},   {"latin5", 28599},      {"iso-8859-13", 28603},
    {"iso-8859-15", 28605}, {"latin9", 28605},       {"iso8859-15", 28605},  {"windows-1250", 1250},
    {"windows-1251", 1251}, {"windows-1253", 1253},  {"windows-1254", 1254}, {"windows-1255", 1255},
    {"windows-1256", 1256}, {"windows-1257", 1257},  {"windows-1258", 1258}, {"cp1250", 1250},
    {"cp1251", 1251},       {"koi8-r", 20866},       {"koi8-u", 21866},      {"ibm866", 866},
    {"cp866", 866},         {"macintosh", 10000},    {"shift_jis", 932},     {"shift-jis", 932},
    {"sjis", 932},          {"windows-31j", 932},    {"euc-jp", 20932},      {"iso-2022-jp", 50220},
    {"gbk", 936},           {"gb2312", 936},         {"gb18030", 54936},     {"big5", 950},
    {"euc-kr", 949},        {"windows-874", 874},    {"cp932", 932},         {"cp949", 949},
    {"big5-hkscs", 950},    {"mac-cyrillic", 10007},
};

// Decodes in two passes, bytes to 16-bit units and then units to code points written as UTF-8. It
// cannot fail: each unpaired surrogate and an odd last byte become U+FFFD.
void append_utf16(std::string& out, std::string_view bytes, bool big_endian) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]),
               b = static_cast<unsigned char>(bytes[i + 1]);
    // The bytes 20 AC give 0x20AC in big-endian order and 0xAC20 in little-endian order.
    units.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate is joined only with a low one right after it. The bound on i keeps a high
    // surrogate at the very end from reading past the units; it falls to the next branch instead.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // The units D83D DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment consumes the
      // low half, so the loop does not see it again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    utf8_append(out, c);
  }
  if (bytes.size() % 2) utf8_append(out, 0xFFFD);
}

}  // namespace

// Returns no value when the charset is not in the table, its code page is not installed, or the
// system cannot convert the bytes. An empty string is a real result. The two UTF-16 names are
// compared as they arrive, before the lower-casing.
std::optional<std::string> decode_to_utf8(std::string_view bytes, const std::string& charset) {
  std::string out;
  if (charset == "utf-16le" || charset == "utf-16be") {
    append_utf16(out, bytes, charset == "utf-16be");
    return out;
  }
  // The names come from the web's labels or their converter names ("CP932"): letter case aside.
  std::string name = charset;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  UINT code_page = 0;
  for (const auto& entry : code_pages)
    if (entry.label == name) code_page = entry.code_page;
  // Zero means that no label matched.
  if (code_page == 0 || !::IsValidCodePage(code_page)) return std::nullopt;
  // MultiByteToWideChar rejects a length of zero, so empty input is answered here, after the
  // charset check: an unknown charset gives no value even for empty bytes.
  if (bytes.empty()) return out;
  // The first call only measures and the second fills a buffer of that size. With no strict flag
  // set, malformed bytes alone do not make the conversion fail.
  const int n =
      ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  // Passing the length n instead of -1 keeps a terminating zero out of the count and so out of the
  // result.
  const int m = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(m));
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

}  // namespace platform
