// Character sets the system knows, decoded to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Bytes in the named character set (a label such as "ISO-8859-2" or "Shift_JIS") as UTF-8, each
// sequence that does not decode becoming U+FFFD; none when the system does not know the set.
std::optional<std::string> decode_to_utf8(std::string_view bytes, const std::string& charset);

}  // namespace platform
