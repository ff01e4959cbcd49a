// Unicode case folding for comparing texts without regard to letter case.
#pragma once

#include <string>
#include <string_view>

// Full lower-case mapping of UTF-8 text (İ becomes i + combining dot, a word-final capital sigma
// becomes ς), the same on every platform and in every locale. Bytes that are not UTF-8 are kept.
std::string unicode_lower(std::string_view text);

// Appends the full lower case of `text` to `out`; the same mapping as unicode_lower.
void append_unicode_lower(std::string& out, std::string_view text);

// ASCII letters folded to lower case, everything else kept.
std::string ascii_lower(std::string_view text);

// Equal when ASCII letters are folded to lower case; `lower` must already be lower case.
bool ascii_iequal(std::string_view text, std::string_view lower);
