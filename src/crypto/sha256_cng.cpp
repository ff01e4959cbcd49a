// SHA-256 through the system's CNG primitives (bcrypt), which use the processor's SHA
// instructions where it has them. Built only for Windows targets; links bcrypt.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "crypto/sha256.hpp"

namespace crypto {

namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("SHA-256 indisponible"); }
}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The hash object's memory is left to CNG (null buffer), which Windows 7 and later allow.
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(
          ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    unavailable();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t piece =
        std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max());
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, data, static_cast<ULONG>(piece), 0))) {
      unavailable();
    }
    bytes.remove_prefix(piece);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (!BCRYPT_SUCCESS(
          ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    unavailable();
  }
  return digest;
}

}  // namespace crypto
