// UTF-8 validation with replacement, as a decoder for the web does it.
#pragma once

#include <string>
#include <string_view>

// Bytes as UTF-8 text; every maximal invalid subsequence becomes U+FFFD.
std::string utf8_sanitize(std::string_view bytes);

bool utf8_valid(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts `bytes`, 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view bytes);

// Appends the UTF-8 form of one code point (surrogates become U+FFFD).
void utf8_append(std::string& out, char32_t code_point);
