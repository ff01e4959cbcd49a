// SHA-256 through OpenSSL's EVP interface, which picks the processor's SHA instructions.
#include <openssl/evp.h>

#include <stdexcept>

#include "crypto/sha256.hpp"

namespace crypto {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  // EVP_MD_CTX_free accepts null, so a State whose context could not be allocated is destroyed
  // normally.
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // When this throws, ~Sha256 does not run, but the already built state_ member is destroyed and
  // frees the context.
  if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 indisponible");
  }
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 indisponible");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 indisponible");
  }
  return digest;
}

}  // namespace crypto
