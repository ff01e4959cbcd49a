#include "core/path_text.hpp"

#include "core/utf8.hpp"

namespace {

// A template so that only the branch of this system's character type is compiled: outside a
// template, `if constexpr` still compiles both.
template <class NativeString>
std::string native_to_utf8(const NativeString& native) {
  if constexpr (sizeof(typename NativeString::value_type) == 1) {
    return utf8_sanitize(native);
  } else {
    std::string out;
    for (std::size_t i = 0; i < native.size(); ++i) {
      const char32_t unit = static_cast<char32_t>(native[i]);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < native.size()) {
        const char32_t next = static_cast<char32_t>(native[i + 1]);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          utf8_append(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
      utf8_append(out, unit);  // a lone surrogate becomes U+FFFD
    }
    return out;
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return native_to_utf8(p.native());
}
