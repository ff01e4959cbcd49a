// minisign keys and signatures (Ed25519 over libsodium): verification of launcher updates, and
// key generation and signing for the publisher tool. Files are compatible with the minisign
// command: prehashed "ED" signatures (BLAKE2b-512 of the file) and legacy "Ed" ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

enum class Algorithm { prehashed, legacy };

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Ed25519 secret key with its public half, as libsodium stores it (seed then public key).
struct SecretKey {
  KeyId key_id{};
  std::array<unsigned char, 64> key{};
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

// Strict standard base64 with padding, no white space.
std::string base64_encode(std::string_view bytes);
Outcome<std::string> base64_decode(std::string_view text);

// The key id as minisign prints it (upper-case hex, no leading zeros).
std::string key_id_text(const KeyId& id);

// A public key: its base64 line, optionally preceded by an "untrusted comment:" line (the whole
// content of a minisign .pub file is accepted too).
Outcome<PublicKey> parse_public_key(std::string_view text);
// The text of a .minisig file.
Outcome<Signature> parse_signature(std::string_view file_text);
// What stops a signature from verifying; none when it verifies.
enum class Mismatch { other_key, data, trusted_comment };
std::optional<Mismatch> check(std::string_view data, const Signature& signature,
                              const PublicKey& key);
// Checks key id, the signature of the data and the global signature of the trusted comment.
Outcome<void> verify(std::string_view data, const Signature& signature, const PublicKey& key);

// The trusted comment is words separated by blanks or tabs, as minisign writes it
// ("timestamp:1700000000\tfile:install-manifest.json\thashed"). Only a verified signature's
// comment means anything.
bool trusted_comment_has(std::string_view trusted_comment, std::string_view word);
// The value of the one word "key:value" (several words with the same value count as one); none
// when no such word exists or two of them disagree.
std::optional<std::string_view> trusted_comment_value(std::string_view trusted_comment,
                                                      std::string_view key);

// The configured update key, or the French text saying that no update can be installed.
Outcome<PublicKey> update_public_key(std::string_view public_key_text);

// What the updater does with a feed entry: `signature_base64` is a whole .minisig file encoded
// as one base64 string, `public_key_text` the configured key. Every failure is a French text;
// any failure means the data must not be installed.
Outcome<void> verify_update(std::string_view data, std::string_view signature_base64,
                            std::string_view public_key_text);

// Publisher side.
KeyPair generate_key_pair();
std::string public_key_line(const PublicKey& key);
std::string public_key_file(const PublicKey& key);
// Unencrypted secret key file (key derivation bytes "\0\0"), readable by `minisign -W`.
std::string secret_key_file(const SecretKey& key);
// Unencrypted secret key files only; an encrypted one is refused with an explanation.
Outcome<SecretKey> parse_secret_key(std::string_view file_text);
PublicKey public_key_of(const SecretKey& key);
// A complete .minisig file with a prehashed signature.
std::string sign(
    std::string_view data, const SecretKey& key, std::string_view trusted_comment,
    std::string_view untrusted_comment = "signature from vortelund-publish secret key");

}  // namespace minisign
