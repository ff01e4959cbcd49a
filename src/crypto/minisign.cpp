/*
 * Reads, checks and writes minisign keys and signatures with libsodium. An update check parses the
 * public key, unwraps the signature file from base64, parses its four lines, then verifies the
 * data and lastly the trusted comment. The parsers return short reasons, which the update
 * functions set inside full messages. In the other direction, key generation, the key file writers
 * and signing build the same byte layouts that the parsers take apart, so a change to a layout has
 * to be made on both sides.
 */
#include "crypto/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace minisign {

namespace {

namespace text {
const char* const no_key =
    "Clé publique de mise à jour absente : aucune mise à jour du launcher ne peut être installée";
// The reason from parse_public_key goes between this prefix and the suffix below.
const char* const bad_key_prefix = "Clé publique de mise à jour invalide (";
const char* const bad_key_suffix = ") : aucune mise à jour du launcher ne peut être installée";
const char* const bad_signature_prefix = "Signature de la mise à jour illisible (";
const char* const other_key_prefix = "Signature de la mise à jour faite avec une autre clé (clé ";
const char* const data_mismatch =
    "Signature de la mise à jour invalide : le fichier téléchargé n'est pas celui qui a été signé";
const char* const comment_mismatch =
    "Signature de la mise à jour invalide : son commentaire de confiance a été modifié";
}  // namespace text

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Algorithm tag, key id, then the key: 2 + 8 + 32 = 42 bytes.
constexpr std::size_t public_key_bytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
// The same header before a signature: 2 + 8 + 64 = 74 bytes.
constexpr std::size_t signature_bytes = 2 + 8 + crypto_sign_BYTES;
// sig_alg, kdf_alg, chk_alg, salt, opslimit, memlimit, key id, secret key, checksum.
constexpr std::size_t secret_key_bytes =
    2 + 2 + 2 + 32 + 8 + 8 + 8 + crypto_sign_SECRETKEYBYTES + 32;

void ensure_sodium() {
  // sodium_init returns 1 when the library is already set up, so calling this repeatedly is fine;
  // a negative value alone is an error.
  if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Drops one carriage return, so that files with CRLF line ends read like those with LF.
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The views point into `text`, which must outlive them. A final newline yields one more, empty
// line: "a\n" gives "a" and "", because `start` may equal the size.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t at = text.find('\n', start);
    if (at == std::string_view::npos) {
      lines.push_back(strip_cr(text.substr(start)));
      break;
    }
    lines.push_back(strip_cr(text.substr(start, at - start)));
    start = at + 1;
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Unkeyed BLAKE2b of 32 bytes over the algorithm tag, the key id and the secret key, in that
// order. secret_key_file stores the result and parse_secret_key compares against it, so both
// depend on this order.
std::string compute_checksum(const SecretKey& key) {
  crypto_generichash_state state;
  unsigned char out[32];
  crypto_generichash_init(&state, nullptr, 0, sizeof out);
  crypto_generichash_update(&state, bytes_of("Ed"), 2);
  crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
  crypto_generichash_update(&state, key.key.data(), key.key.size());
  crypto_generichash_final(&state, out, sizeof out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length from libsodium includes a terminating NUL: 42 bytes need 56 characters, so 57 are
  // reserved and the last is cut off below.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Outcome<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // libsodium 1.0.18 reads every byte above 0x7F as a digit, which would give a key or a
  // signature other spellings.
  const auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  };
  if (!std::all_of(text.begin(), text.end(), in_alphabet)) return failure("base64 illisible");
  // Three bytes for each full group of four characters, plus three for an incomplete group: 56
  // characters get room for 45 bytes, of which 42 are used. The string is cut to the decoded
  // length afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium may stop early and still return success. Comparing it with
  // the end of the text refuses anything left over, such as characters after the padding.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return failure("base64 illisible");
  }
  out.resize(length);
  return out;
}

std::string key_id_text(const KeyId& id) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  // minisign prints the id as a little-endian 64-bit number without leading zeros; the same
  // spelling lets an operator match our messages against the comment of their key files.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += hex[*it >> 4];
    out += hex[*it & 0xF];
  }
  // An id whose last byte is 01 and whose others are zero prints as "1". With nothing but zeros
  // there is no first digit to find, and "0" is returned.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

// Accepts the bare key line or the two-line file with its comment. Blank lines and surrounding
// spaces are ignored.
Outcome<PublicKey> parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const auto line : lines_of(trim(text))) {
    if (!trim(line).empty()) lines.push_back(trim(line));
  }
  if (lines.empty()) return failure("clé vide");
  // The comment is dropped only when a second line follows. A comment on its own goes on to the
  // base64 step and fails there, since spaces and colons are outside the alphabet.
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) return failure("une seule ligne de clé attendue");
  auto raw = base64_decode(lines[0]);
  if (!raw) return failure(raw.error());
  // The exact length is settled before the copies below, which read at fixed offsets: 2 for the
  // key id and 10 for the key.
  if (raw->size() != public_key_bytes) return failure("longueur inattendue");
  if (raw->compare(0, 2, "Ed") != 0) return failure("algorithme de clé inconnu");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

// Expects exactly four lines: untrusted comment, signature, trusted comment, global signature.
// Unlike the key parsers it does not trim lines, because the trusted comment is signed byte for
// byte and a lost space would break its signature. Empty lines are tolerated at the end alone.
Outcome<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 4) return failure("fichier de signature incomplet");
  if (lines.size() > 4) return failure("contenu en trop après la signature");
  if (!lines[0].starts_with(untrusted_prefix)) return failure("commentaire non fiable manquant");
  if (!lines[2].starts_with(trusted_prefix)) return failure("commentaire de confiance manquant");

  Signature sig;
  sig.untrusted_comment = std::string(lines[0].substr(untrusted_prefix.size()));
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));

  auto raw = base64_decode(lines[1]);
  if (!raw) return failure(raw.error());
  if (raw->size() != signature_bytes) return failure("longueur de signature inattendue");
  // The two tags differ only in the case of the second letter: "ED" marks a signature over a hash
  // of the data, "Ed" one over the data itself. check chooses what to verify from this.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.algorithm = Algorithm::prehashed;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.algorithm = Algorithm::legacy;
  } else {
    return failure("algorithme de signature inconnu");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, sig.key_id.size());
  std::memcpy(sig.signature.data(), raw->data() + 10, sig.signature.size());

  auto global = base64_decode(lines[3]);
  if (!global) return failure(global.error());
  // The global signature is stored bare, without tag or key id, so its whole decoded length must
  // match.
  if (global->size() != sig.global_signature.size()) {
    return failure("longueur de signature globale inattendue");
  }
  std::memcpy(sig.global_signature.data(), global->data(), global->size());
  return sig;
}

// Returns the first thing that does not match, or nothing when the key id, the data and the
// trusted comment all agree with the key. The untrusted comment takes no part.
std::optional<Mismatch> check(std::string_view data, const Signature& signature,
                              const PublicKey& key) {
  ensure_sodium();
  // Compared first, so that a signature made with another key is reported as such and not as
  // altered data.
  if (signature.key_id != key.key_id) return Mismatch::other_key;
  int verified = -1;
  if (signature.algorithm == Algorithm::prehashed) {
    // The signed message is the 64-byte BLAKE2b hash of the data; sign has to hash with the same
    // length and no key.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes_of(data), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest,
                                           key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes_of(data), data.size(),
                                           key.key.data());
  }
  if (verified != 0) return Mismatch::data;

  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix. This ties the comment to this one signature: a comment taken from another signed file
  // fails here.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(signed_comment),
                                  signed_comment.size(), key.key.data()) != 0) {
    return Mismatch::trusted_comment;
  }
  return std::nullopt;
}

Outcome<void> verify(std::string_view data, const Signature& signature, const PublicKey& key) {
  const auto mismatch = check(data, signature, key);
  if (!mismatch) return {};
  switch (*mismatch) {
    case Mismatch::other_key:
      // Both ids appear in minisign's own spelling: first the one that signed, then the one
      // expected.
      return failure(std::string(text::other_key_prefix) + key_id_text(signature.key_id) +
                     " au lieu de " + key_id_text(key.key_id) + ")");
    case Mismatch::data:
      return failure(text::data_mismatch);
    case Mismatch::trusted_comment:
      return failure(text::comment_mismatch);
  }
  return {};
}

// Matches whole words separated by spaces or tabs: "beta" is not found in "beta2".
bool trusted_comment_has(std::string_view trusted_comment, std::string_view word) {
  std::size_t start = 0;
  while (start < trusted_comment.size()) {
    const std::size_t end = trusted_comment.find_first_of(" \t", start);
    const std::size_t stop = end == std::string_view::npos ? trusted_comment.size() : end;
    if (trusted_comment.substr(start, stop - start) == word) return true;
    start = stop + 1;
  }
  return false;
}

// Looks for a word of the form key:value and returns the value as a view into `trusted_comment`,
// which must outlive it. With the key "file", the word "file:a:b" gives "a:b", since the split is
// at the first colon. An empty value, as in "file:", is still a found value and differs from no
// result.
std::optional<std::string_view> trusted_comment_value(std::string_view trusted_comment,
                                                      std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t start = 0;
  while (start < trusted_comment.size()) {
    const std::size_t end = trusted_comment.find_first_of(" \t", start);
    const std::size_t stop = end == std::string_view::npos ? trusted_comment.size() : end;
    const std::string_view word = trusted_comment.substr(start, stop - start);
    // The length test comes first, so that the character at key.size() exists when it is read.
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == ':') {
      // Two different values leave the comment ambiguous: neither is taken.
      const std::string_view value = word.substr(key.size() + 1);
      // Repeating a key with the same value is accepted.
      if (found && *found != value) return std::nullopt;
      found = value;
    }
    start = stop + 1;
  }
  return found;
}

Outcome<PublicKey> update_public_key(std::string_view public_key_text) {
  // A blank key gets its own message, separate from that of a malformed one.
  if (trim(public_key_text).empty()) return failure(text::no_key);
  auto key = parse_public_key(public_key_text);
  if (!key) return failure(text::bad_key_prefix + key.error() + text::bad_key_suffix);
  return key;
}

// The key is settled before the signature is looked at, so a missing or malformed key is reported
// whatever the signature holds.
Outcome<void> verify_update(std::string_view data, std::string_view signature_base64,
                            std::string_view public_key_text) {
  auto key = update_public_key(public_key_text);
  if (!key) return failure(key.error());
  // There are two layers of base64: the whole signature file is encoded once here, and its second
  // and fourth lines are encoded again inside. The text that sign returns must therefore be
  // encoded before it is passed in.
  auto file = base64_decode(trim(signature_base64));
  if (!file) return failure(text::bad_signature_prefix + file.error() + ")");
  auto signature = parse_signature(*file);
  if (!signature) return failure(text::bad_signature_prefix + signature.error() + ")");
  return verify(data, *signature, *key);
}

KeyPair generate_key_pair() {
  ensure_sodium();
  KeyPair pair;
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
  // The id is random and not derived from the key. Both halves must carry the same one, because
  // check compares ids before anything else.
  randombytes_buf(pair.secret_key.key_id.data(), pair.secret_key.key_id.size());
  pair.public_key.key_id = pair.secret_key.key_id;
  return pair;
}

std::string public_key_line(const PublicKey& key) {
  // Tag, id and key in the order parse_public_key reads them; the 42 bytes become 56 characters.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return base64_encode(raw);
}

std::string public_key_file(const PublicKey& key) {
  return std::string(untrusted_prefix) + "minisign public key " + key_id_text(key.key_id) + "\n" +
         public_key_line(key) + "\n";
}

// Writes the two-line file that parse_secret_key reads. The returned text contains the secret key
// in plain base64, so the caller has to protect it.
std::string secret_key_file(const SecretKey& key) {
  ensure_sodium();
  std::string raw = "Ed";
  // The length is given explicitly, because a plain C string would end at its first zero byte.
  // parse_secret_key requires both zeros.
  raw.append("\0\0", 2);  // no key derivation: the key is stored unencrypted
  raw += "B2";
  raw.append(32 + 8 + 8, '\0');  // salt, opslimit, memlimit: unused without derivation
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  raw += compute_checksum(key);
  std::string file = std::string(untrusted_prefix) + "minisign secret key " +
                     key_id_text(key.key_id) + " (unencrypted)\n" + base64_encode(raw) + "\n";
  // Clears the decoded copy of the key before the buffer is released.
  sodium_memzero(raw.data(), raw.size());
  return file;
}

Outcome<SecretKey> parse_secret_key(std::string_view file_text) {
  std::vector<std::string_view> lines;
  for (const auto line : lines_of(trim(file_text))) {
    if (!trim(line).empty()) lines.push_back(trim(line));
  }
  // The comment line is required here, whereas parse_public_key also takes the key alone.
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return failure("fichier de clé secrète illisible");
  }
  auto raw = base64_decode(lines[1]);
  if (!raw) return failure("fichier de clé secrète illisible: " + raw.error());
  // Clears the decoded bytes on each return below, including the failures. It must be declared
  // after `raw`: locals are destroyed in reverse order, so the string still exists when the
  // destructor writes to it.
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{*raw};
  // 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32 = 158 bytes. The fixed offsets below rely on this.
  if (raw->size() != secret_key_bytes)
    return failure("fichier de clé secrète: longueur inattendue");
  if (raw->compare(0, 2, "Ed") != 0) return failure("fichier de clé secrète: algorithme inconnu");
  // The view needs its explicit length, or the zeros would read as an empty string.
  if (raw->compare(2, 2, std::string_view("\0\0", 2)) != 0) {
    return failure(
        "clé secrète chiffrée par mot de passe: non prise en charge (créez-la avec "
        "`vortelund-publish "
        "keygen` ou `minisign -G -W`, ou retirez le mot de passe avec `minisign -C -W`)");
  }
  SecretKey key;
  // Skips the three tags, salt and limits: 54. The key id is at 54, the secret key at 62 and the
  // checksum at 126, which ends the 158 bytes.
  const std::size_t at = 2 + 2 + 2 + 32 + 8 + 8;
  std::memcpy(key.key_id.data(), raw->data() + at, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + at + 8, key.key.size());
  const std::string_view stored_checksum = std::string_view(*raw).substr(at + 8 + 64, 32);
  // minisign leaves the checksum zero for unencrypted keys; check it when it is present.
  const bool checksum_present =
      std::any_of(stored_checksum.begin(), stored_checksum.end(), [](char c) { return c != 0; });
  if (checksum_present && compute_checksum(key) != stored_checksum) {
    return failure("fichier de clé secrète: somme de contrôle fausse");
  }
  unsigned char derived[crypto_sign_PUBLICKEYBYTES];
  // A libsodium secret key is a 32-byte seed followed by the public key. This reads the stored
  // public half, and the steps below derive it again from the seed. When the two differ the key is
  // damaged, which matters most for files without a checksum.
  crypto_sign_ed25519_sk_to_pk(derived, key.key.data());
  unsigned char seed[crypto_sign_SEEDBYTES];
  crypto_sign_ed25519_sk_to_seed(seed, key.key.data());
  unsigned char check_pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char check_sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(check_pk, check_sk, seed);
  const bool consistent = std::memcmp(check_pk, derived, sizeof derived) == 0;
  // sodium_memzero is used because a compiler may drop an ordinary memset on buffers that are not
  // read again.
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(check_sk, sizeof check_sk);
  if (!consistent) return failure("fichier de clé secrète: clé incohérente");
  return key;
}

// Reads the public half stored in the secret key without deriving it again, so it relies on a
// consistent key, as parse_secret_key and generate_key_pair give.
PublicKey public_key_of(const SecretKey& key) {
  PublicKey pub;
  pub.key_id = key.key_id;
  crypto_sign_ed25519_sk_to_pk(pub.key.data(), key.key.data());
  return pub;
}

// Returns the text of a signature file in the hashed form, "ED". Neither comment may contain a
// line break, since parse_signature accepts exactly four lines.
std::string sign(std::string_view data, const SecretKey& key, std::string_view trusted_comment,
                 std::string_view untrusted_comment) {
  ensure_sodium();
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes_of(data), data.size(), nullptr, 0);
  unsigned char sig[crypto_sign_BYTES];
  // No length is asked for: an Ed25519 signature has a fixed size of 64 bytes.
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, key.key.data());

  std::string raw = "ED";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(sig), sizeof sig);

  // Must be the same bytes that check rebuilds: the bare signature without tag or id, then the
  // comment without its prefix or newline.
  std::string signed_comment(reinterpret_cast<const char*>(sig), sizeof sig);
  signed_comment += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, bytes_of(signed_comment), signed_comment.size(),
                       key.key.data());

  // The four lines in the order parse_signature expects.
  return std::string(untrusted_prefix) + std::string(untrusted_comment) + "\n" +
         base64_encode(raw) + "\n" + std::string(trusted_prefix) + std::string(trusted_comment) +
         "\n" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) +
         "\n";
}

}  // namespace minisign
