#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/random.h"
#include "base/sha256.h"

namespace corvalune::base {
namespace {

using Kind = Base64Fault::Kind;

// The test vectors of the Base64 standard, plus one that tells the two alphabets apart.
TEST(Base64, KnownVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view standard;
    std::string_view url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string_view("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), std::string(c.bytes)) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), std::string(c.bytes)) << c.url;
  }
}

// Every length up to a few groups and every byte value survive both alphabets, and a decoded text is the
// one text its bytes encode to.
TEST(Base64, RoundTrips) {
  std::string all;
  for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));
  for (std::size_t length = 0; length <= all.size(); length += length < 16 ? 1 : 29) {
    for (std::size_t start : {std::size_t{0}, all.size() - length}) {
      const std::string bytes = all.substr(start, length);
      const std::string standard = base64_encode(bytes);
      const std::string url = base64url_encode(bytes);
      EXPECT_EQ(standard.size() % 4, 0u);
      EXPECT_EQ(url.size(), (length * 4 + 2) / 3);
      EXPECT_EQ(base64_decode(standard), bytes) << standard;
      EXPECT_EQ(base64url_decode(url), bytes) << url;
    }
  }
}

TEST(Base64, RefusesAllButTheCanonicalText) {
  struct Case {
    bool url;
    std::string_view text;
    Kind kind;
    std::size_t offset;  // checked for symbol and trailing-bit faults
    char character;
  };
  const Case cases[] = {
      // Standard: padding required, three or more "=" or "=" inside refused.
      {false, "Zg", Kind::length, 0, 0},
      {false, "Zm9", Kind::length, 0, 0},
      {false, "Zg=", Kind::length, 0, 0},
      {false, "Z===", Kind::symbol, 1, '='},
      {false, "====", Kind::symbol, 0, '='},
      {false, "Zm9v====", Kind::symbol, 4, '='},
      {false, "Zg=A", Kind::symbol, 2, '='},
      {false, "Zg==Zg==", Kind::symbol, 2, '='},
      // Standard: no white space or line breaks, no URL-safe symbols.
      {false, "Zm 9", Kind::symbol, 2, ' '},
      {false, "Zm9v\nZm9", Kind::symbol, 4, '\n'},
      {false, "-_8=", Kind::symbol, 0, '-'},
      {false, "Zm9v\xc3\xa9==", Kind::symbol, 4, '\xc3'},
      // Standard: unused bits of the last symbol must be zero.
      {false, "Zh==", Kind::trailing_bits, 1, 'h'},
      {false, "Zm9=", Kind::trailing_bits, 2, '9'},
      // URL-safe: no padding, no impossible length, no standard symbols, no white space.
      {true, "Z", Kind::length, 0, 0},
      {true, "Zm9vY", Kind::length, 0, 0},
      {true, "Zg==", Kind::symbol, 2, '='},
      {true, "Zm8=", Kind::symbol, 3, '='},
      {true, "+/8", Kind::symbol, 0, '+'},
      {true, "Zm9v Yg", Kind::symbol, 4, ' '},
      {true, "Zm9v\r\n", Kind::symbol, 4, '\r'},
      // URL-safe: unused bits of the last symbol must be zero.
      {true, "Zh", Kind::trailing_bits, 1, 'h'},
      {true, "Zm9", Kind::trailing_bits, 2, '9'},
  };
  for (const Case& c : cases) {
    const auto decoded = c.url ? base64url_decode(c.text) : base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
    if (c.kind != Kind::length) {
      EXPECT_EQ(decoded.error().offset, c.offset) << c.text;
      EXPECT_EQ(decoded.error().character, static_cast<unsigned char>(c.character)) << c.text;
    }
  }
}

TEST(Random, FillsEveryByteRequested) {
  // Past 256 bytes, where one request of some kernel interfaces stops.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    const auto bytes = random_bytes(count);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes->size(), count);
  }
  // A tail left unfilled would stay zero in both draws.
  const auto first = random_bytes(4096);
  const auto second = random_bytes(4096);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->substr(4064), second->substr(4064));
  EXPECT_NE(first->substr(4064), std::string(32, '\0'));
}

TEST(Random, HexHasTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  const auto hex = random_hex(16);
  ASSERT_TRUE(hex.has_value()) << hex.error();
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
}

}  // namespace
}  // namespace corvalune::base
