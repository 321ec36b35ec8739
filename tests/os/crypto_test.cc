/*
 * Checks the hash, key derivation and random source against fixed answers and simple properties.
 * The two known-answer tests walk a table, call the function on each row and compare its output as
 * lowercase hex, so a mismatch prints readably. Failure travels in the returned Result, which each
 * loop asserts before it dereferences the value.
 */
#include "os/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/hex.h"

namespace keldrin::os {
namespace {

// Takes the length from the view, so a NUL inside a salt is copied like any other byte.
std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Crypto, Sha256KnownAnswers) {
  struct Case {
    // The 1000-letter row spans 16 blocks of 64 bytes once padded, so chaining between blocks is
    // covered too.
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) {
    Result<Digest> d = Sha256(c.input);
    ASSERT_TRUE(d.has_value()) << c.input.size();
    EXPECT_EQ(HexEncode(*d), c.digest) << c.input.size();
  }
}

// Published PBKDF2-HMAC-SHA256 vectors (RFC 7914 and the widely used SHA-256 companion of
// RFC 6070's table).
TEST(Crypto, Pbkdf2HmacSha256KnownAnswers) {
  struct Case {
    // Strings built with an explicit length keep their NUL: "pass\0word" is 9 bytes, where a plain
    // literal would stop at 4.
    std::string password;
    std::string salt;
    uint32_t iterations;
    const char* key;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d"
       "77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51"
       "c9b3176a272bdebba1d078478f62b397f33c8d"},
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "89b69d0516f829893c696226650a8687"},
  };
  for (const Case& c : cases) {
    // Two hex digits make one byte, so the expected text also sets the length requested: 32 digits
    // ask for 16 bytes, 128 for 64, which takes two SHA-256 outputs.
    std::string want = c.key;
    Result<std::vector<uint8_t>> key =
        Pbkdf2HmacSha256(c.password, bytesOf(c.salt), c.iterations, want.size() / 2);
    ASSERT_TRUE(key.has_value()) << c.password << " " << c.iterations;
    EXPECT_EQ(HexEncode(*key), want) << c.password << " " << c.iterations;
  }
}

TEST(Crypto, Pbkdf2RefusesZeroIterations) {
  EXPECT_FALSE(Pbkdf2HmacSha256("p", bytesOf("s"), 0, 32).has_value());
}

TEST(Crypto, RandomBytesDiffer) {
  // A set drops duplicates, so a repeated draw would leave fewer than 8 entries; for 16 random
  // bytes a chance repeat is negligible.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    Result<std::vector<uint8_t>> r = RandomBytes(16);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 16u);
    seen.insert(HexEncode(*r));
  }
  EXPECT_EQ(seen.size(), 8u);
  // Asking for no bytes is a success with an empty result, not an error.
  EXPECT_TRUE(RandomBytes(0).value().empty());
}

}  // namespace
}  // namespace keldrin::os
