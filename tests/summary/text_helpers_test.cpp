// The pure text work of summaries: speaker name keys and label merging, references in answers, reading
// an answer into points, the cap sentence, turn rendering, splitting a long transcript into parts, the
// plain-line form of a summary, the title's clean-up, and the word count that decides "too short".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speaker_names/speaker_names.h"
#include "summary/final_text.h"
#include "summary/store.h"
#include "summary/writer.h"

namespace corvalune::testing {
namespace {

using speaker_names::Line;
using summary_final::Section;

// The arguments come in a different order from Line's own fields, which run source, text, speaker,
// start, end. The defaults let the label cases give only a speaker and a time span.
Line line(std::optional<std::string> speaker, std::int64_t start, std::int64_t end, std::string source = "system",
          std::string text = "words") {
  return Line{std::move(source), std::move(text), std::move(speaker), start, end};
}

TEST(SpeakerNames, MatchKeyFoldsScriptsAndSpellings) {
  // Words that should meet share a key across scripts: "Schmidt" and "Шмидт" both give "shmidt".
  // In "Anna-Lena" the hyphen goes and the double n becomes one. A word with no letter the key can
  // spell, such as "王", gives an empty key, just as empty input does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Sergei", "sergei"},     {"Сергей", "sergei"}, {"Schmidt", "shmidt"}, {"Шмидт", "shmidt"},
      {"Jürgen", "iurgen"},     {"Yuri", "iuri"},     {"Łukasz", "lukasz"},  {"Xavier", "ksavier"},
      {"Anna-Lena", "analena"}, {"Щукин", "shukin"},  {"", ""},               {"王", ""},
  };
  for (const auto& [word, key] : cases) EXPECT_EQ(speaker_names::match_key(word), key) << word;
}

TEST(SpeakerNames, LabelsThatNameOnePersonMergeUnderTheLongestSpeaker) {
  // The speakers are the expected labels, one for each entry of the lines and in the same order.
  struct Case {
    std::string name;
    std::vector<Line> lines;
    std::vector<std::optional<std::string>> speakers;
  };
  // Speaking time picks the label, not fullness or position: 600000 ms of "Anna" beat 240000 ms of
  // "Anna Berg", and the second row wins in the Sergei case with 9000 ms against 5000. "Anna"
  // beside both Berg and Lind fits two people, so merging it would credit one of them with words
  // that may be the other's.
  const std::vector<Case> cases = {
      {"first name beside full name, first name longer",
       {line("Anna", 0, 600000), line("Anna Berg", 0, 240000)},
       {"Anna", "Anna"}},
      {"full name longer",
       {line("Anna Berg", 0, 600000), line("Anna", 0, 240000)},
       {"Anna Berg", "Anna Berg"}},
      {"a short name fitting two people keeps its own label",
       {line("Anna Berg", 0, 9000), line("Anna Lind", 0, 8000), line("Anna", 0, 100)},
       {"Anna Berg", "Anna Lind", "Anna"}},
      {"Cyrillic and Latin spellings of one name",
       {line("Сергей", 0, 5000), line("Sergei", 0, 9000)},
       {"Sergei", "Sergei"}},
      {"numbered placeholders never merge",
       {line("Speaker 1", 0, 5000), line("Speaker 2", 0, 9000), line("Speaker A", 0, 1)},
       {"Speaker 1", "Speaker 2", "Speaker A"}},
      {"the short numbered label is a placeholder too",
       {line("S3", 0, 9000), line("S3 Dana", 0, 100), line("Speaker 3", 0, 8000), line("Speaker 3 Dana", 0, 1)},
       {"S3", "S3 Dana", "Speaker 3", "Speaker 3 Dana"}},
      {"rows without a speaker stay without one; Me never merges with a name",
       {line(std::nullopt, 0, 9000, "microphone"), line("Me Too", 0, 100), line(std::nullopt, 0, 10)},
       {std::nullopt, "Me Too", std::nullopt}},
      {"an end before the start counts no time",
       {line("Anna", 5000, 0), line("Anna Berg", 0, 10)},
       {"Anna Berg", "Anna Berg"}},
  };
  for (const auto& c : cases) {
    const auto resolved = speaker_names::resolve_labels(c.lines);
    // This must stop the test on a mismatch, because the loop below indexes the input and the
    // expected labels by the position in the result.
    ASSERT_EQ(resolved.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      EXPECT_EQ(resolved[i].speaker, c.speakers[i]) << c.name << " row " << i;
      // Only the speaker may change. Text and start are compared to show that the rows keep their
      // order and content.
      EXPECT_EQ(resolved[i].text, c.lines[i].text);
      EXPECT_EQ(resolved[i].start_ms, c.lines[i].start_ms);
    }
  }
  EXPECT_TRUE(speaker_names::resolve_labels({}).empty());
}

TEST(SummaryText, ReferencesAreRewrittenOrDropped) {
  // A turn's number is its position counted from one, so T1 stands for 1000 and T2 for 2000, while
  // T9 names no turn.
  const std::vector<std::int64_t> turns = {1000, 2000};
  // Each case holds the input, the start times already accepted as "#" references, and the
  // expected text. In the sixth case #5 is accepted and T1 becomes #1000, joined by a comma in
  // place of the semicolon. #6 is not accepted, so its bracket goes together with the space before
  // it. Brackets that hold no reference, or that never close, stay as they are.
  const std::vector<std::tuple<std::string, std::vector<std::int64_t>, std::string>> cases = {
      {"Ann decided [T2, T2, T9]", {}, "Ann decided [#2000]"},
      {"Ann decided [T9].", {}, "Ann decided."},
      {"Ann decided [T9]", {}, "Ann decided"},
      {"see [the plan] here", {}, "see [the plan] here"},
      {"empty [] pair", {}, "empty [] pair"},
      {"kept [#5; T1] and [#6]", {5}, "kept [#5, #1000] and"},
      {"unclosed [T1 stays", {}, "unclosed [T1 stays"},
  };
  for (const auto& [in, accepted, out] : cases)
    EXPECT_EQ(summary_final::rewrite_references(in, turns, accepted), out) << in;
}

TEST(SummaryText, AnswersAreReadUnderTheTemplatesHeadings) {
  // The number is the most bullets a section may keep: two for Decisions, six for Actions.
  const std::vector<Section> sections = {{"Decisions", "r", 2}, {"Actions", "r", 6}};
  // The bold line with a colon and the lower-case "### decisions" both stand for the Decisions
  // heading. Its cap of two is used up by Ann and Bo, so Cy and Dee are left out.
  const auto points = summary_final::parse_reply(
      "Loose point [T1]\n**Decisions:**\n- Ann chose A [T1]\n- Bo chose B [T2]\n- Cy chose C [T2]\n"
      "### decisions\n* Dee chose D [T1]\n## Risks\n1. Budget is tight [T2]\n## risks\n- Timeline slips\n"
      "### Actions\n- Bo sends the plan and then",
      sections, {100, 200}, {});
  EXPECT_EQ(points.loose, std::vector<std::string>{});  // "Loose point" has no bullet marker
  EXPECT_EQ(points.sections[0], (std::vector<std::string>{"Ann chose A [#100]", "Bo chose B [#200]"}));
  // The unfinished last bullet (no reference, no closing mark) is dropped.
  EXPECT_TRUE(points.sections[1].empty());
  // "## Risks" and "## risks" match no template heading and gather in one extra section, which
  // keeps the spelling seen first. The size is asserted because the next lines read its first
  // entry.
  ASSERT_EQ(points.extra.size(), 1u);
  EXPECT_EQ(points.extra[0].heading, "Risks");
  // "Timeline slips" has neither a reference nor a closing mark, yet it stays: only the last
  // bullet of an answer can have been cut off.
  EXPECT_EQ(points.extra[0].points, (std::vector<std::string>{"Budget is tight [#200]", "Timeline slips"}));

  // The last bullet is kept here although it has no reference, because its question mark shows
  // that the sentence was finished.
  const auto question = summary_final::parse_reply("## Actions\n- Who owns it?", sections, {}, {});
  EXPECT_EQ(question.sections[1], std::vector<std::string>{"Who owns it?"});
}

TEST(SummaryText, PromptPieces) {
  // Headings with the same cap share one phrase, so 5, 5, 3 reads as "five bullets under A and B
  // and three under C". When all caps are equal, as below, the headings are not named.
  EXPECT_EQ(summary_final::cap_sentence({{"A", "", 5}, {"B", "", 5}, {"C", "", 3}}),
            "At most five bullets under A and B and three under C.");
  EXPECT_EQ(summary_final::cap_sentence({{"A", "", 6}, {"B", "", 6}}), "At most six bullets under each heading.");
  // Anna's three rows in a row become one turn, and the two rows without a speaker show how the
  // source picks the name: "Me" for the microphone, "Speaker" for the system sound.
  const std::vector<Line> turns = {line("Anna", 10, 20, "system", "one"), line("Anna", 30, 40, "system", "two"),
                                   line("Anna", 50, 60, "system", "three"), line(std::nullopt, 70, 80, "microphone", "hi"),
                                   line(std::nullopt, 90, 95, "system", "yo")};
  const auto rendered = summary_final::render_part(turns);
  EXPECT_EQ(rendered.text,
            "<turn id=\"T1\" speaker=\"Anna\">one two three</turn>\n<turn id=\"T2\" speaker=\"Me\">hi</turn>\n"
            "<turn id=\"T3\" speaker=\"Speaker\">yo</turn>");
  // Each turn keeps the start of its first row: Anna's rows at 10, 30 and 50 leave only 10. The
  // list runs parallel to the turn ids, so T2 leads back to 70.
  EXPECT_EQ(rendered.references, (std::vector<std::int64_t>{10, 70, 90}));
  EXPECT_EQ(summary_final::speaker_list(turns), "Anna, Me, Speaker");
  // The heading mark, the carriage return and the bracket of references go, while the bullet dash
  // and an ordinary bracket such as "[note]" stay.
  EXPECT_EQ(summary::summary_lines("## Decisions\r\n- Ann chose A [#100, #200]\n\n[note] kept"),
            "Decisions\n- Ann chose A\n\n[note] kept");
  // The second argument lists the spellings to use. "Sergei" and "Сергей" share the key "sergei",
  // so the Latin form takes the listed one; the possessive that is already right is untouched.
  EXPECT_EQ(summary_final::respell_names("Sergei agreed with Сергей's plan", "Сергей, Anna"),
            "Сергей agreed with Сергей's plan");
}

TEST(SummaryText, ScriptsAndTheLanguageLine) {
  // Kana decide for Japanese even beside Chinese characters. Characters alone count as Chinese,
  // and digits with punctuation have no script at all.
  EXPECT_EQ(summary_final::dominant_script_of_texts({"漢字とかな"}), "Japanese");
  EXPECT_EQ(summary_final::dominant_script_of_texts({"漢字"}), "Chinese");
  EXPECT_EQ(summary_final::dominant_script_of_texts({"123 ..."}), std::nullopt);
  // A fixed answer that ignores the text keeps the wording checks apart from what the default
  // detector makes of one short sentence.
  const summary_final::LanguageDetector scripted = [](std::string_view) {
    return std::optional(summary_final::DetectedLanguage{"Russian", "Cyrillic", 0.97});
  };
  const std::vector<Line> russian = {line("Анна", 0, 1, "system", "Мы решили перенести релиз")};
  EXPECT_EQ(summary_final::language_line(russian, 4, false, scripted),
            "Language: the transcript is in Russian, written in Cyrillic script. Every bullet is written in Russian "
            "and Cyrillic script; only the four heading lines are English.\n\n");
  summary_final::SummaryPoints latin;
  latin.loose = {"Anna moved the release [#0]"};
  // A result here means a mismatch: Latin points where Cyrillic was wanted return the phrase that
  // names the wanted language and script.
  EXPECT_EQ(summary_final::check_language(latin, "Cyrillic", "Russian"), "Russian and Cyrillic script");
  EXPECT_EQ(summary_final::language_line({line("A", 0, 1, "system", "plain words")}, 7, true, {}),
            "Language: every bullet is written in the transcript's own language; only the  heading lines are "
            "written as given.\n\n");
}

// The default detector names languages and scripts the way the language check reads them.
TEST(SummaryText, TheDefaultDetectorNamesLanguageAndScript) {
  struct Case {
    const char* text;
    const char* language;
    const char* script;
  };
  // The script names are the detector's own: Chinese text is "Mandarin" and Japanese is
  // "Hiragana", unlike the "Chinese" and "Japanese" that dominant_script_of_texts returns.
  const Case cases[] = {
      {"We agreed to move the release to next Thursday after the security review is finished.", "English",
       "Latin"},
      {"Мы договорились перенести выпуск на следующий четверг после проверки безопасности.", "Russian", "Cyrillic"},
      {"我们同意在安全审查完成后把发布推迟到下周四，并由产品团队通知所有客户。", "Chinese", "Mandarin"},
      {"セキュリティの確認が終わったら、来週の木曜日にリリースを延期することにしました。", "Japanese", "Hiragana"},
      {"보안 검토가 끝나면 다음 주 목요일로 출시를 미루기로 합의했습니다.", "Korean", "Hangul"},
  };
  for (const Case& c : cases) {
    const auto found = summary_final::read_text_language(c.text);
    ASSERT_TRUE(found.has_value()) << c.language;
    EXPECT_EQ(found->name, c.language);
    EXPECT_EQ(found->script, c.script) << c.language;
    EXPECT_GT(found->confidence, 0.5) << c.language;
  }
  EXPECT_EQ(summary_final::read_text_language(""), std::nullopt);
  const auto unplaced = summary_final::read_text_language("12:30 — 14:45");  // no confident answer
  // Either no result or one with zero confidence will do, so a caller has to check the confidence
  // as well as the presence of a value.
  EXPECT_TRUE(!unplaced || unplaced->confidence == 0);

  // Installed by default: the language line names the detected language.
  EXPECT_EQ(summary_final::language_line({line("Анна", 0, 1, "system", "Мы договорились перенести выпуск на "
                                                                       "следующий четверг после проверки.")},
                                         4, false),
            "Language: the transcript is in Russian, written in Cyrillic script. Every bullet is written in Russian "
            "and Cyrillic script; only the four heading lines are English.\n\n");
}

TEST(SummaryText, LongTranscriptsAreSplitIntoParts) {
  // 13 tokens per turn (empty text), alternating speakers.
  std::vector<Line> turns;
  // The speaker changes on every row, so a part may close after any of them.
  for (int i = 0; i < 200; ++i) turns.push_back(line(i % 2 ? "A" : "B", i, i + 1, "system", ""));
  const auto parts = summary_final::split_parts(turns, 1024);
  ASSERT_EQ(parts.size(), 3u);  // 2600 tokens: three planned parts of at most 1024
  // 2600 tokens over three parts is 866 each. 66 rows make 858 and the 67th brings 871, which
  // passes the target and stays under 1024. Two such parts leave 200 - 134 = 66 rows for the last.
  EXPECT_EQ(parts[0].size(), 67u);  // closed at the first change of speaker past 866 tokens
  EXPECT_EQ(parts[1].size(), 67u);
  EXPECT_EQ(parts[2].size(), 66u);

  // Exactly the budget is one part; one token more is two.
  std::vector<Line> exact(78, line("A", 0, 1, "system", ""));  // 78 * 13 = 1014
  // The other speaker gives the splitter a change to close at once the budget is one token short.
  exact.push_back(line("B", 0, 1, "system", std::string(33, 'x')));  // 9 + 13 = 22 → 1036
  EXPECT_EQ(summary_final::split_parts(exact, 1036).size(), 1u);
  EXPECT_EQ(summary_final::split_parts(exact, 1035).size(), 2u);
  // One huge turn is always one part.
  EXPECT_EQ(summary_final::split_parts({line("A", 0, 1, "system", std::string(100000, 'x'))}, 1024).size(), 1u);
  // Weights are counted in tenths of a token: ten for each Chinese character, four for "é". 24 /
  // 10 rounds down to 2, and the fixed 13 per turn makes 15.
  EXPECT_EQ(summary_final::estimate_tokens(line("A", 0, 1, "system", "中文é")), (10u + 10u + 4u) / 10u + 13u);
}

TEST(SummaryText, TitlesAreCleanedUp) {
  // An opening line that ends in a colon is passed over, runs of white space become one space, and
  // quotes with the final stop are stripped. An answer of nothing but those leaves no title.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\"Budget review.\"", "Budget review"},
      {"Here is a title:\nQuarterly   planning\twith Ann", "Quarterly planning with Ann"},
      {"\n\nRoadmap sync", "Roadmap sync"},
      {"\"...\"", std::nullopt},
      {std::string(90, 'x'), std::string(80, 'x')},
      {std::string(30, ' ') + "预算" + std::string(3, ' '), "预算"},
  };
  for (const auto& [answer, title] : cases) {
    const summary_final::GenerateFn generate = [&](const auto&, const std::string& id, const auto& prompt) {
      EXPECT_TRUE(id.starts_with("summary-title-"));
      EXPECT_EQ(prompt.max_tokens, 24u);
      return language_model::ModelOutcome::completed(answer);
    };
    EXPECT_EQ(summary::make_title({}, generate, "## Topic\n- point [#1]"), title) << answer;
  }
  const std::string cyrillic(160, 'x');
  std::string long_title;
  for (int i = 0; i < 85; ++i) long_title += "ж";
  const summary_final::GenerateFn cut = [&](const auto&, const std::string&, const auto&) {
    return language_model::ModelOutcome::completed(long_title);
  };
  // The 85 letters take 170 bytes. The limit counts characters, so 80 letters remain; a limit of
  // 80 bytes would leave only 40.
  EXPECT_EQ(summary::make_title({}, cut, "x")->size(), 160u);  // 80 characters of two bytes
}

TEST(SummaryText, WordsCountEachCjkCharacter) {
  EXPECT_EQ(summary::count_words("we met  today"), 3u);
  EXPECT_EQ(summary::count_words("我们今天开会"), 6u);
  // Kana count one by one like Chinese characters: seven of them and "ok" make eight.
  EXPECT_EQ(summary::count_words("会議は午後です ok"), 8u);
  // A Latin run between characters is one word even without spaces: two, "v2", two.
  EXPECT_EQ(summary::count_words("版本v2发布"), 5u);
  EXPECT_EQ(summary::count_words(" \t"), 0u);
}

}  // namespace
}  // namespace corvalune::testing
