#include "base/text.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvalune::base {
namespace {

// Spelled as bytes so the table reads the same in any editor.
constexpr std::string_view kEAcute = "\xC3\xA9";                 // é U+00E9
constexpr std::string_view kNihon = "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
constexpr std::string_view kGrin = "\xF0\x9F\x98\x80";           // 😀 U+1F600
constexpr std::string_view kNbsp = "\xC2\xA0";                   // U+00A0
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";   // U+3000
constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";     // U+200B: not White_Space
constexpr std::string_view kNextLine = "\xC2\x85";               // U+0085: White_Space and Cc

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

TEST(Text, ValidUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {cat({kEAcute, kNihon, kGrin}), true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xED\x9F\xBF", true},      // U+D7FF
      {std::string("a\0b", 3), true},
      {"\xFF", false},
      {"\xC3", false},              // cut short
      {"\xE6\x97", false},          // cut short
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation
      // Long runs of ASCII around the other bytes, wherever those fall in a run of eight.
      {cat({"seven b", kEAcute, "and then more ascii text"}), true},
      {"ascii text \x80 ascii text", false},
      {"sixteen ascii by\xC3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(Text, ToValidUtf8ReplacesEachMaximalIllFormedRun) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE6\x97", "\xEF\xBF\xBD"},                              // one cut-short sequence, one mark
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong: each byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98" "x", "\xEF\xBF\xBD" "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_valid_utf8(in), out) << ::testing::PrintToString(in);
}

// Full case mapping in the root locale; a byte that is not well-formed UTF-8 is kept as it was, as every
// helper here keeps it, so lowering never changes the text around it.
TEST(Text, LowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"MiXeD 42", "mixed 42"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                 // ÉTÉ: été
      {"I\xCC\x87", "i\xCC\x87"},                                    // no Turkish rule for I
      {"\xC4\xB0", "i\xCC\x87"},                                     // İ becomes two scalars
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"},  // ΣΟΦΟΣ: final sigma
      {"A\xFF" "B", "a\xFF" "b"},
      {"\xE6\x97" "X", "\xE6\x97" "x"},
      {repeat("\xC4\xB0", 40), repeat("i\xCC\x87", 40)},  // grows by half: more room than first guessed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lower_case(in), out) << ::testing::PrintToString(in);
}

TEST(Text, ScalarCount) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {std::string(kEAcute), 1},
      {std::string(kNihon), 2},
      {std::string(kGrin), 1},
      {cat({"a", kEAcute, kNihon, kGrin, kIdeographicSpace}), 6},
      {"e\xCC\x81", 2},                // e + combining acute: two scalars
      {"\xFF\xFE", 2},                 // invalid bytes count one each
      {"\xE6\x97", 2},                 // a cut-short sequence too
      {cat({"\xE6\x97", kNihon}), 4},  // and it does not swallow what follows
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_count(c.text), c.count) << ::testing::PrintToString(c.text);
}

TEST(Text, WhiteSpaceProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2003', U'\u2028',
                     U'\u202F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u00E9', U'\U0001F600', char32_t{0x110000}}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Text, Trim) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n" + std::string(kEAcute) + "\r\n", std::string(kEAcute)},
      {cat({kIdeographicSpace, kNihon, kIdeographicSpace}), std::string(kNihon)},
      {cat({kNbsp, kGrin, " ", kGrin, kNbsp, " "}), cat({kGrin, " ", kGrin})},
      {cat({kZeroWidthSpace, "x", kZeroWidthSpace}), cat({kZeroWidthSpace, "x", kZeroWidthSpace})},
      {cat({kNbsp, kIdeographicSpace}), ""},
      {" \xFF ", "\xFF"},  // an invalid byte is kept, as text
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << ::testing::PrintToString(c.text);
}

TEST(Text, TrimReturnsAViewIntoTheInput) {
  const std::string text = cat({kIdeographicSpace, "abc ", kNbsp});
  const std::string_view trimmed = trim(text);
  EXPECT_EQ(trimmed, "abc");
  EXPECT_EQ(trimmed.data(), text.data() + kIdeographicSpace.size());
}

TEST(Text, IsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n"));
  EXPECT_TRUE(is_blank(cat({kNbsp, kIdeographicSpace, kNextLine})));
  EXPECT_FALSE(is_blank(kZeroWidthSpace));
  EXPECT_FALSE(is_blank(cat({kIdeographicSpace, kEAcute})));
  EXPECT_FALSE(is_blank("\xFF"));
}

TEST(Text, CollapseWhiteSpace) {
  struct Case {
    std::string text;
    std::string collapsed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"a  b\t\tc\n", "a b c"},
      {cat({kNbsp, kNihon, kIdeographicSpace, kIdeographicSpace, kGrin, " ", kNbsp, kEAcute, "\n"}),
       cat({kNihon, " ", kGrin, " ", kEAcute})},
      {cat({"a", kZeroWidthSpace, "b"}), cat({"a", kZeroWidthSpace, "b"})},
      {"x\r\n\r\ny", "x y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collapse_white_space(c.text), c.collapsed) << ::testing::PrintToString(c.text);
  }
}

TEST(Text, ControlCharacters) {
  struct Case {
    std::string text;
    bool has_control;
  };
  const Case cases[] = {
      {"", false},
      {"plain text", false},
      {cat({kEAcute, kNihon, kGrin, kNbsp, kIdeographicSpace}), false},
      {"tab\there", true},
      {"line\n", true},
      {std::string("nul\0", 4), true},
      {"\x7F", true},
      {std::string(kNextLine), true},  // U+0085 is Cc
      {"\xC2\x9F", true},              // U+009F
      {"\xE2\x80\x8E", false},         // U+200E LRM is Cf, not Cc
      {"\xFF\xFE", false},             // invalid bytes are not characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_control_characters(c.text), c.has_control) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
TEST(Text, PercentDecode) {
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"a%20b%2Fc", "a b/c"}, {"%e4%B8%AD", "\xe4\xb8\xad"}, {"100%", "100%"}, {"%4", "%4"},
           {"%zz%41", "%zzA"}, {"%%41", "%A"}, {"%00", std::string(1, '\0')}}) {
    EXPECT_EQ(percent_decode(given), expected) << given;
  }
}

}  // namespace corvalune::base
