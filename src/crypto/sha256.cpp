/*
 * Hashes a complete buffer in one call and converts digests to and from hexadecimal text, two
 * digits per byte with the high half first.
 */
#include "crypto/sha256.hpp"

namespace crypto {

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char b : digest) {
    // Byte 0xAF gives 0xAF >> 4 = 10, so 'a', then 0xAF & 0x0F = 15, so 'f'.
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::optional<Sha256Digest> parse_sha256_hex(std::string_view text) {
  // This check bounds the loop below: its highest index is 2 * 31 + 1 = 63.
  if (text.size() != 64) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

}  // namespace crypto
