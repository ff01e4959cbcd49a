/*
 * Checks the minisign module against the minisign command in both directions: the module verifies
 * what the command signed, and the command accepts signatures and key files the module wrote. The
 * fixture runs the command once, leaves its keys and signatures in a shared temporary folder, and
 * its tests read them back by name and may add files of their own. Bad inputs are made by editing
 * one line or byte of a good file, so a refusal can be tied to that change. The secret key and
 * base64 tests at the end work without the command.
 */
#include "crypto/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_folder.hpp"

namespace {

// Gives an empty string on success, so a search for an expected message simply finds nothing
// instead of asking a successful outcome for its error.
template <class T>
std::string error_of(const Outcome<T>& outcome) {
  return outcome ? std::string() : outcome.error();
}

// Runs a shell command inside `folder`; true when it exits with status 0.
bool run_in(const TempFolder& folder, const std::string& command) {
  // The quotes keep a folder path with spaces in one piece. The redirection binds to the last
  // command of the line, so each call passes a single command.
  const std::string line = "cd '" + folder.path().string() + "' && " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Rebuilds the text line by line and swaps the one at the zero-based `index`: "a\nb\n" with index
// 1 and "X" gives "a\nX\n". The text must end with a newline, and an index past the last line
// changes nothing. Its only caller is compiled out on Windows, hence the attribute.
[[maybe_unused]] std::string replace_line(const std::string& file, std::size_t index,
                                          const std::string& line) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; start < file.size(); ++i) {
    const std::size_t end = file.find('\n', start);
    out += (i == index ? line : file.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

// Signatures made by the minisign command: prehashed and legacy, with its own key pair, and a
// second key pair for "another key".
class MinisignFiles : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The result goes into `ok_` instead of an
  // assertion here, so that every test reports it through SetUp. -W makes keys without a password,
  // which keeps the command from waiting for one, and -l asks for the legacy signature. The chain
  // stops at the first command that fails.
  static void SetUpTestSuite() {
    folder_ = new TempFolder("minisign");
    folder_->write("artifact.bin", artifact());
    ok_ = run_in(*folder_, "minisign -G -W -p a.pub -s a.key") &&
          run_in(*folder_, "minisign -G -W -p b.pub -s b.key") &&
          run_in(*folder_, "minisign -S -W -s a.key -m artifact.bin -x ed.minisig") &&
          run_in(*folder_, "minisign -S -l -W -s a.key -m artifact.bin -x legacy.minisig") &&
          run_in(*folder_, "minisign -S -W -s b.key -m artifact.bin -x other.minisig");
  }
  static void TearDownTestSuite() { delete folder_; }
  // A fatal failure here makes gtest skip the test body, so no test reads files that were never
  // made.
  void SetUp() override { ASSERT_TRUE(ok_) << "the minisign command is needed (scripts/setup)"; }

  static std::string artifact() {
    std::string bytes;
    // Every call yields the same bytes, so tests can rebuild the signed data without reading the
    // file. As 7 is odd, the pattern (3, 10, 17, ...) goes through all 256 byte values before it
    // repeats.
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 + 3);
    return bytes;
  }
  static std::string read(const char* name) { return folder_->read(name); }

  static TempFolder* folder_;
  static bool ok_;
};
TempFolder* MinisignFiles::folder_ = nullptr;
bool MinisignFiles::ok_ = false;

}  // namespace

// Written for POSIX (its links, permissions, paths and error texts); not yet ported.
#ifndef _WIN32
TEST_F(MinisignFiles, VerificationTable) {
  const std::string key = read("a.pub");
  const std::string key_line = key.substr(key.find('\n') + 1);
  const std::string ed = read("ed.minisig");
  const std::string legacy = read("legacy.minisig");
  // The newline ties the match to the start of a line after the first comment. In base64 the bytes
  // "ED" begin with RU and "Ed" with RW, so these checks show that the command really produced
  // both kinds.
  ASSERT_NE(ed.find("\nRU"), std::string::npos) << "prehashed signatures start with ED";
  ASSERT_NE(legacy.find("\nRW"), std::string::npos) << "legacy signatures start with Ed";

  std::string changed = artifact();
  // Flips the lowest bit of one byte (0x92 becomes 0x93) and keeps the size, so only the content
  // differs.
  changed[12345] = static_cast<char>(changed[12345] ^ 1);

  // A signature by another key under the expected key id: only the cryptography can refuse it.
  const std::string other = read("other.minisig");
  const auto other_lines_at = other.find('\n') + 1;
  auto other_raw = minisign::base64_decode(
      other.substr(other_lines_at, other.find('\n', other_lines_at) - other_lines_at));
  // Takes the second line, as above for `other`: with newlines at 10 and 20 it reads 20 - 10 - 1 =
  // 9 characters from position 11.
  auto ed_raw = minisign::base64_decode(
      ed.substr(ed.find('\n') + 1, ed.find('\n', ed.find('\n') + 1) - ed.find('\n') - 1));
  ASSERT_TRUE(other_raw && ed_raw);
  std::string forged_raw = *other_raw;
  // The decoded line holds the algorithm in bytes 0-1, the key id in bytes 2-9, then the
  // signature. Only the id is replaced, so the key id comparison passes and the signature check
  // must fail.
  forged_raw.replace(2, 8, ed_raw->substr(2, 8));
  const std::string forged = replace_line(other, 1, minisign::base64_encode(forged_raw));

  const std::string comment_changed =
      replace_line(ed, 2, "trusted comment: timestamp:1\tfile:autre.bin");
  const std::string truncated = ed.substr(0, ed.size() / 2);
  // "AAAA" is valid base64 but decodes to 3 bytes, where a signature takes 64.
  const std::string short_global = replace_line(ed, 3, "AAAA");

  const std::string data_mismatch =
      "Signature de la mise à jour invalide : le fichier téléchargé n'est pas celui qui a été "
      "signé";
  // `signature_b64` is the whole signature file encoded once more, the form verify_update takes.
  // `error` is compared as a prefix, so the messages ending in "(" leave the detail open.
  struct Case {
    const char* what;
    std::string data;
    std::string signature_b64;
    std::string key;
    std::string error;  // empty: verifies
  } cases[] = {
      {"prehashed ED", artifact(), minisign::base64_encode(ed), key, ""},
      {"legacy Ed", artifact(), minisign::base64_encode(legacy), key, ""},
      {"key given as its line only", artifact(), minisign::base64_encode(ed), key_line, ""},
      {"one byte changed (ED)", changed, minisign::base64_encode(ed), key, data_mismatch},
      {"one byte changed (Ed)", changed, minisign::base64_encode(legacy), key, data_mismatch},
      {"another key", artifact(), minisign::base64_encode(other), key,
       "Signature de la mise à jour faite avec une autre clé"},
      {"another key under our key id", artifact(), minisign::base64_encode(forged), key,
       data_mismatch},
      {"trusted comment changed", artifact(), minisign::base64_encode(comment_changed), key,
       "Signature de la mise à jour invalide : son commentaire de confiance a été modifié"},
      {"malformed base64", artifact(), "RUQ*" + minisign::base64_encode(ed), key,
       "Signature de la mise à jour illisible (base64 illisible)"},
      {"base64 without padding", artifact(),
       minisign::base64_encode(ed + "x").substr(0, minisign::base64_encode(ed + "x").find('=')),
       key, "Signature de la mise à jour illisible (base64 illisible)"},
      {"truncated signature file", artifact(), minisign::base64_encode(truncated), key,
       "Signature de la mise à jour illisible ("},
      {"short global signature", artifact(), minisign::base64_encode(short_global), key,
       "Signature de la mise à jour illisible ("},
      {"not a signature at all", artifact(), minisign::base64_encode("hello"), key,
       "Signature de la mise à jour illisible ("},
      {"empty key", artifact(), minisign::base64_encode(ed), "",
       "Clé publique de mise à jour absente : aucune mise à jour du launcher ne peut être "
       "installée"},
      {"blank key", artifact(), minisign::base64_encode(ed), " \n",
       "Clé publique de mise à jour absente : aucune mise à jour du launcher ne peut être "
       "installée"},
      {"key that is not a key", artifact(), minisign::base64_encode(ed), "RWQnotakey",
       "Clé publique de mise à jour invalide ("},
      {"signature file given as the key", artifact(), minisign::base64_encode(ed), ed,
       "Clé publique de mise à jour invalide ("},
  };
  for (const Case& c : cases) {
    const auto result = minisign::verify_update(c.data, c.signature_b64, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what << ": " << error_of(result);
    } else {
      // Fatal, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(result) << c.what;
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.what << ": " << result.error();
    }
  }
}
#endif

// Written for POSIX (its links, permissions, paths and error texts); not yet ported.
#ifndef _WIN32
TEST_F(MinisignFiles, KeyIdMismatchNamesBothIds) {
  auto a = minisign::parse_public_key(read("a.pub"));
  auto b = minisign::parse_public_key(read("b.pub"));
  auto other = minisign::parse_signature(read("other.minisig"));
  ASSERT_TRUE(a && b && other);
  // The data is the very artifact b signed, so the key id is what differs from `a`.
  const auto result = minisign::verify(artifact(), *other, *a);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Signature de la mise à jour faite avec une autre clé (clé " +
                                minisign::key_id_text(b->key_id) + " au lieu de " +
                                minisign::key_id_text(a->key_id) + ")");
  // minisign names its keys by the same id, without leading zeros (one key in sixteen has one).
  EXPECT_TRUE(read("a.pub").starts_with("untrusted comment: minisign public key " +
                                        minisign::key_id_text(a->key_id) + "\n"));
  // The id is stored lowest byte first: the final 0x01 is printed first and loses its leading
  // zero, which leaves 15 digits.
  EXPECT_EQ(minisign::key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}),
            "123456789ABCDEF");
  // Only leading zeros go: the zero inside 0x10 stays, and the next case still prints one digit.
  EXPECT_EQ(minisign::key_id_text({0x10, 0, 0, 0, 0, 0, 0, 0}), "10");
  EXPECT_EQ(minisign::key_id_text({}), "0");
}
#endif

// Written for POSIX (its links, permissions, paths and error texts); not yet ported.
#ifndef _WIN32
TEST_F(MinisignFiles, ReadsItsSecretKeysAndItsToolVerifiesOurSignatures) {
  auto secret = minisign::parse_secret_key(read("a.key"));
  ASSERT_TRUE(secret) << secret.error();
  const auto pub = minisign::public_key_of(*secret);
  // 2 algorithm bytes, 8 id bytes and 32 key bytes make 42, which is exactly 56 base64 characters;
  // the cut leaves out the final newline.
  EXPECT_EQ(minisign::public_key_line(pub), read("a.pub").substr(read("a.pub").find('\n') + 1, 56));

  folder_->write("ours.minisig",
                 minisign::sign(artifact(), *secret, "timestamp:1700000000\tfile:artifact.bin"));
  EXPECT_TRUE(run_in(*folder_, "minisign -V -p a.pub -m artifact.bin -x ours.minisig"));
  // The same signature must fail under b's key, which shows that the command's exit status tells
  // the two cases apart.
  EXPECT_FALSE(run_in(*folder_, "minisign -V -p b.pub -m artifact.bin -x ours.minisig"));
}
#endif

// Written for POSIX (its links, permissions, paths and error texts); not yet ported.
#ifndef _WIN32
TEST_F(MinisignFiles, OurKeyFilesWorkWithTheMinisignCommand) {
  const auto pair = minisign::generate_key_pair();
  folder_->write("ours.pub", minisign::public_key_file(pair.public_key));
  folder_->write("ours.key", minisign::secret_key_file(pair.secret_key));
  // minisign signs with our secret key file and verifies with our public key file.
  ASSERT_TRUE(run_in(*folder_, "minisign -S -W -s ours.key -m artifact.bin -x by-tool.minisig"));
  EXPECT_TRUE(run_in(*folder_, "minisign -V -p ours.pub -m artifact.bin -x by-tool.minisig"));
  EXPECT_TRUE(minisign::verify_update(artifact(), minisign::base64_encode(read("by-tool.minisig")),
                                      read("ours.pub")));
  // Round trip of our own files.
  auto again = minisign::parse_secret_key(read("ours.key"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, pair.secret_key.key);
  EXPECT_EQ(again->key_id, pair.secret_key.key_id);
}
#endif

TEST(MinisignSecretKey, RefusesEncryptedDamagedAndInconsistentKeys) {
  const auto pair = minisign::generate_key_pair();
  const std::string file = minisign::secret_key_file(pair.secret_key);
  // Second line without its newline: for "ab\nWXYZ\n" this is 8 - 2 - 2 = 4 characters from
  // position 3.
  const std::string line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
  auto raw = minisign::base64_decode(line);
  ASSERT_TRUE(raw);
  const auto with_raw = [](const std::string& bytes) {
    return "untrusted comment: x\n" + minisign::base64_encode(bytes) + "\n";
  };
  std::string encrypted = *raw;
  // Bytes 2-3 name the key derivation; "Sc" marks a key encrypted with a password.
  encrypted.replace(2, 2, "Sc");
  std::string bad_checksum = *raw;
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  std::string other_half = *raw;
  // The offset is 102. The 64-byte key starts at 62 and its public half at 94, so the private half
  // stays intact and no longer fits the public one.
  other_half[2 + 2 + 2 + 48 + 8 + 40] ^= 1;  // a byte of the stored public half

  // The untouched file must parse, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(minisign::parse_secret_key(file));
  EXPECT_NE(error_of(minisign::parse_secret_key(with_raw(encrypted))).find("chiffrée"),
            std::string::npos);
  EXPECT_NE(error_of(minisign::parse_secret_key(with_raw(bad_checksum))).find("somme de contrôle"),
            std::string::npos);
  EXPECT_FALSE(minisign::parse_secret_key(with_raw(raw->substr(1))));
  EXPECT_FALSE(minisign::parse_secret_key(line));  // no comment line
  // A zero checksum (as minisign writes it) is accepted, the public half must still match.
  std::string zero_checksum = other_half;
  // Without this the stale checksum could be the reason for the refusal, and the comparison of the
  // two halves would go untested.
  zero_checksum.replace(zero_checksum.size() - 32, 32, std::string(32, '\0'));
  EXPECT_NE(error_of(minisign::parse_secret_key(with_raw(zero_checksum))).find("incohérente"),
            std::string::npos);
}

// Keys and signatures have one spelling: bytes outside the base64 alphabet, missing padding and
// stray bits in the last digit are refused, not read as some other bytes.
TEST(MinisignBase64, AcceptsOnlyTheCanonicalSpelling) {
  EXPECT_EQ(minisign::base64_decode("TWE="), "Ma");
  EXPECT_EQ(minisign::base64_decode(""), "");
  for (const std::string text : {"\xa6\xe6\xcd\xb8\xbe\x99\xc7\xc3", "TWE\xc3\xa9", "TW-_",
                                 "TWF=", "TWE", "TW E=", "TWE=\n"}) {
    // "TWF=" differs from "TWE=" only in the unused low bits of its last digit, so a lenient
    // decoder would read both as "Ma".
    EXPECT_EQ(minisign::base64_decode(text), failure("base64 illisible")) << text;
  }
}
