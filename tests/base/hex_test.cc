/*
 * Checks both directions of the hex conversion: encoding gives two lower-case digits a byte, while
 * decoding takes either case and yields nullopt for an odd length, a letter past f or a space.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace keldrin {
namespace {

TEST(Hex, EncodesLowerCase) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa5ff");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(Hex, Decodes) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> want;
  } cases[] = {
      {"", std::vector<uint8_t>{}},
      {"00ff", std::vector<uint8_t>{0x00, 0xff}},
      {"A5b6", std::vector<uint8_t>{0xa5, 0xb6}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0 ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDecode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace keldrin
