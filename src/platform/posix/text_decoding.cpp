/*
 * Converts text to UTF-8 with iconv, one 4096-byte chunk of output at a time, and puts a
 * replacement character where the input does not decode.
 */
#include "platform/text_decoding.hpp"

#include <iconv.h>

#include <cerrno>

namespace platform {

std::optional<std::string> decode_to_utf8(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char chunk[4096];
  const auto flush = [&](char* end) { out.append(chunk, static_cast<std::size_t>(end - chunk)); };
  while (in_left > 0) {
    char* dst = chunk;
    std::size_t dst_left = sizeof chunk;
    const std::size_t r = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    flush(dst);
    if (r != static_cast<std::size_t>(-1)) break;
    // The chunk is full, not the input wrong: iconv has already moved `in` and `in_left` past what
    // it converted, so the next round resumes there.
    if (errno == E2BIG) continue;
    out.append("\xEF\xBF\xBD");
    if (errno == EINVAL) break;  // truncated sequence at the end
    ++in;                        // EILSEQ: skip the offending byte and resynchronise
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Null input makes iconv write out whatever a stateful character set still holds back.
  char* dst = chunk;
  std::size_t dst_left = sizeof chunk;
  ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
  flush(dst);
  ::iconv_close(cd);
  return out;
}

}  // namespace platform
