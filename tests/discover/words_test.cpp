// Word containment with transliteration, the stop-word filter, and term stripping.

#include "discover/words/words.h"

#include <gtest/gtest.h>

namespace corvalune::discover {
namespace {

TEST(Words, TokensSplitAtEveryNonAlphanumeric) {
  EXPECT_EQ(word_tokens("Don't stop-loss Q3!"), (std::vector<std::string>{"don", "t", "stop", "loss", "q3"}));
  EXPECT_EQ(word_normal_form("  Budget:  40K, OK?"), "budget 40k ok");
}

TEST(Words, ContainsTokenSequence) {
  struct Case {
    std::string_view haystack, needle;
    bool expected;
  };
  const Case cases[] = {
      {"We moved the launch to March 3rd.", "launch to march", true},
      {"relaunch to March", "launch to march", false},
      {"Meeting with Zhenya", "Женя", true},
      {"Встреча с Женей и Женя", "zhenya", true},
      {"Объявление", "ъ", false},
      {"съезд ъ", "ъ", true},
      {"anything", "", false},
      {"anything", "?!", false},
      {"short", "short text here", false},
      {"The BUDGET is 52k", "budget is 52K", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_token_sequence(c.haystack, c.needle), c.expected) << c.haystack << " / " << c.needle;
  }
}

TEST(Words, TransliterationDropsTokensThatBecomeEmpty) {
  const std::vector<std::string> tokens{"Щука", "ъ", "ёж", "latin"};
  EXPECT_EQ(transliterate_tokens(tokens), (std::vector<std::string>{"shchuka", "yozh", "latin"}));
}

TEST(Words, WordEquivalence) {
  struct Case {
    std::string_view a, b;
    bool expected;
  };
  const Case cases[] = {
      {"report", "reporting", true},          // six characters, the start of the longer, three more
      {"meet", "meeting", false},             // the shorter word has only four characters
      {"analyse", "analysis", false},         // they differ within the shorter word's length
      {"manage", "management", true},         // lengths 6 and 10
      {"manage", "managements", false},       // lengths 6 and 11
      {"МИХАИЛ", "mikhail", true},            // Cyrillic capitals transliterate to the Latin word
      {"объект", "obekt", true},              // the hard sign disappears
      {"ъ", "ь", true},                       // both come out empty
      {"Report", "reporting", false},         // the prefix rule compares the words as written
      {"same", "same", true},
  };
  for (const auto& c : cases) EXPECT_EQ(words_match(c.a, c.b), c.expected) << c.a << " / " << c.b;

  const std::vector<std::string> words{"reporting", "mikhail"};
  EXPECT_TRUE(text_has_any_word("The weekly REPORT is late", words));
  EXPECT_TRUE(text_has_any_word("Спросите МИХАИЛ-а", words));
  EXPECT_FALSE(text_has_any_word("We meet on Monday", words));
  EXPECT_FALSE(text_has_any_word("report", {}));
}

TEST(Words, DropStopWords) {
  const std::vector<std::string> mixed{"The", "  budget ", "and", "Q3"};
  EXPECT_EQ(drop_stop_words(mixed), (std::vector<std::string>{"  budget ", "Q3"}));
  const std::vector<std::string> only_stop{"the", "and"};
  EXPECT_EQ(drop_stop_words(only_stop), only_stop);
  EXPECT_TRUE(drop_stop_words(std::vector<std::string>{}).empty());
  // Other languages of the shared set.
  EXPECT_EQ(drop_stop_words(std::vector<std::string>{"und", "Budget", "и", "бюджет"}),
            (std::vector<std::string>{"Budget", "бюджет"}));
}

TEST(Words, MatchTermsInText) {
  const std::vector<std::string> none;
  EXPECT_EQ(match_terms_in_text("  Keep   As Is ", none), "Keep   As Is");
  const std::vector<std::string> blank{"  "};
  EXPECT_EQ(match_terms_in_text(" Keep ", blank), "Keep");
  const std::vector<std::string> terms{"Green Valley", "farms"};
  EXPECT_EQ(match_terms_in_text("Then  Green Valley Farms it is.", terms), "then it is.");
  EXPECT_EQ(match_terms_in_text("Green Valley", terms), "");
}

}  // namespace
}  // namespace corvalune::discover
