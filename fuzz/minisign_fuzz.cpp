// The minisign readers on arbitrary bytes. The first byte chooses the reader:
//   0  a .minisig file checked against a fixed key and fixed data: it verifies only with the
//      signature and trusted comment that key really made (the untrusted comment may change);
//   1  the same file base64-encoded as an update feed carries it, through verify_update;
//   2  a public key: what parses writes back to a key line that parses to the same key;
//   3  base64: what decodes is the canonical encoding of what it decodes to;
//   4  a secret key file (the publisher reads one): no crash.
// The seeds in corpus/minisign/ carry the real signature of the fixed key.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "crypto/minisign.hpp"

namespace {

constexpr std::string_view signed_data = "vortelund-launcher 1.0.1 linux-x86_64";

struct Fixed {
  minisign::SecretKey secret;
  minisign::PublicKey key;
  minisign::Signature genuine;
  std::string key_line;
};

const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed out;
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {};
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(public_key, out.secret.key.data(), seed);
    out.secret.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    out.key = minisign::public_key_of(out.secret);
    out.key_line = minisign::public_key_line(out.key);
    const auto file = minisign::sign(signed_data, out.secret, "timestamp:0\tfile:launcher");
    out.genuine = *minisign::parse_signature(file);
    return out;
  }();
  return f;
}

void check_verified(const minisign::Signature& sig, std::string_view input) {
  const auto& genuine = fixed().genuine;
  fuzz_check(sig.algorithm == genuine.algorithm && sig.signature == genuine.signature &&
                 sig.trusted_comment == genuine.trusted_comment &&
                 sig.global_signature == genuine.global_signature,
             "a signature the key did not make verifies", input);
}

void check_signature_file(std::string_view input) {
  const auto sig = minisign::parse_signature(input);
  if (!sig) return;
  if (minisign::verify(signed_data, *sig, fixed().key)) check_verified(*sig, input);
}

std::string_view trimmed(std::string_view s) {
  const std::string_view blanks = " \t\r\n";
  s.remove_prefix(std::min(s.find_first_not_of(blanks), s.size()));
  s.remove_suffix(s.size() - (s.find_last_not_of(blanks) + 1));
  return s;
}

void check_update_signature(std::string_view input) {
  if (!minisign::verify_update(signed_data, input, fixed().key_line)) return;
  const auto file = minisign::base64_decode(trimmed(input));
  fuzz_check(file.has_value(), "verified without base64", input);
  const auto sig = minisign::parse_signature(*file);
  fuzz_check(sig.has_value(), "verified without a signature file", input);
  check_verified(*sig, input);
}

void check_public_key(std::string_view input) {
  const auto key = minisign::parse_public_key(input);
  if (!key) return;
  const auto again = minisign::parse_public_key(minisign::public_key_line(*key));
  fuzz_check(again && again->key_id == key->key_id && again->key == key->key,
             "public key does not survive writing", input);
}

void check_base64(std::string_view input) {
  const auto round = minisign::base64_decode(minisign::base64_encode(input));
  fuzz_check(round && *round == input, "base64 does not round-trip", input);
  if (const auto decoded = minisign::base64_decode(input)) {
    fuzz_check(minisign::base64_encode(*decoded) == input, "base64 accepted a second spelling",
               input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      check_signature_file(rest);
      break;
    case 1:
      check_update_signature(rest);
      break;
    case 2:
      check_public_key(rest);
      break;
    case 3:
      check_base64(rest);
      break;
    default:
      (void)minisign::parse_secret_key(rest);
      break;
  }
  return 0;
}
