/*
 * Compares SHA-256 results with known digests, both for a text given at once and for one fed in
 * pieces, and then checks which texts are accepted as a digest in hexadecimal.
 */
#include "crypto/sha256.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Sha256, GivesTheStandardDigestsWholeOrInPieces) {
  EXPECT_EQ(crypto::to_hex(crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::to_hex(crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One million times "a" (FIPS 180-2), given in uneven pieces as a download would.
  const std::string million(1'000'000, 'a');
  crypto::Sha256 hash;
  // Steps of 1, 4, 13, 40, 121 and so on start at offsets 0, 1, 5, 18 and 58, so pieces end inside
  // the 64-byte blocks and also span several. The offset moves by the old step before the step
  // grows; substr shortens the last piece.
  for (std::size_t at = 0, step = 1; at < million.size(); at += step, step = step * 3 + 1) {
    hash.update(std::string_view(million).substr(at, step));
  }
  EXPECT_EQ(crypto::to_hex(hash.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, ReadsOnlySixtyFourHexadecimalDigits) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = lower;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(crypto::parse_sha256_hex(lower), crypto::sha256("abc"));
  EXPECT_EQ(crypto::parse_sha256_hex(upper), crypto::sha256("abc"));
  // The text with a leading blank and the one ending in g both have 64 characters, so a check of
  // the length alone would accept them.
  for (const std::string& bad : {std::string(), lower.substr(1), lower + "0", " " + lower.substr(1),
                                 lower.substr(0, 63) + "g", std::string("h")}) {
    EXPECT_FALSE(crypto::parse_sha256_hex(bad)) << bad;
  }
}

}  // namespace
