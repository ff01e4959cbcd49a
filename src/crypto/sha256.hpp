// SHA-256 of client files, computed while they stream. One small interface; the system's own
// implementation does the work (OpenSSL's EVP on Linux, CNG on Windows), since both use the
// processor's SHA instructions where it has them.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  // Throws std::runtime_error when the system cannot provide the algorithm; nothing can be
  // verified then, so the caller's work stops.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the object is then spent.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal, 64 digits.
std::string to_hex(const Sha256Digest& digest);
// Exactly 64 hexadecimal digits, either case; none for anything else.
std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);

}  // namespace crypto
