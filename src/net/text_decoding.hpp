// Response bodies as text, decoded the way a web client does: by the charset that Content-Type
// names, a byte order mark overriding it, UTF-8 when nothing names a known charset.
#pragma once

#include <string>
#include <string_view>

namespace net {

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string content_type_charset(std::string_view content_type);

// The body as UTF-8 text; bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace net
