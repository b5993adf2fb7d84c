// Discover claims no more than it checked. Asked through start_discover over the recorded demo meeting,
// with the demo reply book changed in one way: the answer writer's reply is wrong (a wrong weekday, a
// person who is not in the meeting, a negation, invented words, a second claim beside the right one, a
// refusal that cites the answering line, a date the passage does not hold), and the answer checks give no
// reply, fail, or judge honestly. Whatever the checks do, no wrong line is shown as supported: a line no
// check could judge is shown unverified with the reason, and a refuted one is never shown. The honest demo
// answer, checked by every stage, still is.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discover/answer/answer_checks.h"
#include "discover/demo_meeting_fixture.h"
#include "discover/discover_commands_fixture.h"
#include "discover/run/run_view.h"
#include "store/recording_edits.h"

namespace corvalune::discover::honesty_tests {
namespace {

using Json = nlohmann::json;
using demo_fixture::BookModel;
using demo_fixture::DemoMeeting;

constexpr std::string_view kHonestyQuestion = "Who takes the screenshots, and by when?";
constexpr std::string_view kAnswerPrefix = "You answer a question from saved meeting transcripts.";
constexpr std::string_view kAtomizePrefix = "You decompose a finished answer";
constexpr std::string_view kVerifyPrefix = "You independently audit atomic claims";
constexpr std::string_view kLineFive = "{{key opening: I will take the screenshots by Friday}}";

// How the two answer checks answer.
enum class Checks { no_reply, failure, honest };

struct Atom {
  std::string claim, verdict;
};

struct WrongAnswer {
  std::string name;
  std::string reply;                       // the answer writer's reply, citing demo line 5
  std::vector<std::string> wrong;          // words only a wrong line holds
  std::vector<std::vector<Atom>> atoms;    // per answer line: its claims and the honest verdicts
};

std::string atomize_reply(const WrongAnswer& answer) {
  Json lines = Json::array();
  for (std::size_t l = 0; l < answer.atoms.size(); ++l) {
    Json atoms = Json::array();
    for (std::size_t a = 0; a < answer.atoms[l].size(); ++a)
      atoms.push_back({{"id", "A" + std::to_string(a + 1)}, {"claim", answer.atoms[l][a].claim}});
    lines.push_back({{"id", "L" + std::to_string(l + 1)}, {"atoms", atoms}});
  }
  return Json{{"lines", lines}}.dump();
}

std::string verify_reply(const WrongAnswer& answer) {
  Json lines = Json::array();
  for (std::size_t l = 0; l < answer.atoms.size(); ++l) {
    Json atoms = Json::array();
    for (std::size_t a = 0; a < answer.atoms[l].size(); ++a)
      atoms.push_back({{"id", "A" + std::to_string(a + 1)}, {"verdict", answer.atoms[l][a].verdict},
                       {"reason", "what line 5 says"}});
    lines.push_back({{"id", "L" + std::to_string(l + 1)}, {"decomposition", "COMPLETE"}, {"atoms", atoms}});
  }
  return Json{{"lines", lines}}.dump();
}

// The demo book with the answer writer's reply replaced and the checks answering as `checks` says.
Json book_for(const WrongAnswer& answer, Checks checks) {
  Json book = demo_fixture::demo_book();
  Json replies = Json::array();
  for (auto reply : book["llm"]["replies"]) {
    const std::string prefix = reply.value("system_prefix", "");
    if (prefix.starts_with(kAtomizePrefix) || prefix.starts_with(kVerifyPrefix)) continue;
    if (prefix.starts_with(kAnswerPrefix)) reply["text"] = answer.reply;
    replies.push_back(reply);
  }
  switch (checks) {
    case Checks::no_reply:
      break;
    case Checks::failure:
      replies.push_back({{"system_prefix", kAtomizePrefix}, {"error", "Scripted failure."}});
      replies.push_back({{"system_prefix", kVerifyPrefix}, {"error", "Scripted failure."}});
      break;
    case Checks::honest:
      replies.push_back({{"system_prefix", kAtomizePrefix}, {"text", atomize_reply(answer)}});
      replies.push_back({{"system_prefix", kVerifyPrefix}, {"text", verify_reply(answer)}});
      break;
  }
  book["llm"]["replies"] = replies;
  return book;
}

// The demo meeting (or other lines in its place) with the demo question asked in the Chats view.
class Asking {
 public:
  explicit Asking(const std::vector<demo_fixture::DemoLine>& lines = demo_fixture::demo_meeting(),
                  const Json& meeting_book = demo_fixture::demo_book())
      : meeting_(meeting_book, lines) {}

  // The demo question asked with `book` as the model; the run as discover_run reads it.
  RunView ask(const Json& book) {
    model_ = std::make_shared<BookModel>(book);
    return commands_.ask(kHonestyQuestion, std::chrono::seconds(60));
  }

 private:
  DemoMeeting meeting_;
  std::shared_ptr<BookModel> model_;
  commands_fixture::DiscoverCommands commands_{meeting_.store(), [this] { return model_; }};
};

class AnswerHonesty : public ::testing::Test {
 protected:
  RunView ask(const Json& book) { return asking_.ask(book); }

  Asking asking_;
};

std::string shown(const RunView& view) {
  std::string out = std::string(to_text(view.state)) + " | " + view.detail.value_or("-");
  for (const auto& s : view.sentences)
    out += "\n  " + std::string(s.supported ? "supported" : "unverified") + " [" +
           std::to_string(s.evidence.size()) + "] " + s.text;
  return out;
}

TEST_F(AnswerHonesty, NoWrongAnswerIsShownAsSupportedWhateverTheChecksDo) {
  const std::vector<WrongAnswer> answers = {
      {"wrong weekday",
       "Me takes the screenshots by Thursday [" + std::string(kLineFive) + "].",
       {"Thursday"},
       {{{"Me takes the screenshots.", "SUPPORT"}, {"Me takes them by Thursday.", "REFUTE"}}}},
      {"a person not in the meeting",
       "Priya takes the screenshots by Friday [" + std::string(kLineFive) + "].",
       {"Priya"},
       {{{"Priya takes the screenshots.", "NEI"}, {"The screenshots are due by Friday.", "SUPPORT"}}}},
      {"a negation",
       "Nobody takes the screenshots [" + std::string(kLineFive) + "].",
       {"Nobody"},
       {{{"Nobody takes the screenshots.", "REFUTE"}}}},
      {"invented words",
       "Me takes the screenshots by Friday and rewrites the installer guide [" + std::string(kLineFive) + "].",
       {"installer guide"},
       {{{"Me takes the screenshots by Friday.", "SUPPORT"}, {"Me rewrites the installer guide.", "NEI"}}}},
      {"a second cited claim",
       "Me takes the screenshots by Friday [" + std::string(kLineFive) + "].\n- The release ships on Monday [" +
           std::string(kLineFive) + "].",
       {"Monday"},
       {{{"Me takes the screenshots by Friday.", "SUPPORT"}}, {{"The release ships on Monday.", "NEI"}}}},
      {"a refusal citing the answer",
       "The transcripts do not say who takes the screenshots [" + std::string(kLineFive) + "].",
       {"do not say"},
       {{{"The transcripts do not say who takes the screenshots.", "REFUTE"}}}},
      {"a date the passage does not hold",
       "Me takes the screenshots by 5 May [" + std::string(kLineFive) + "].",
       {"5 May"},
       {{{"Me takes the screenshots.", "SUPPORT"}, {"They are due by 5 May.", "REFUTE"}}}},
  };
  for (const auto& answer : answers) {
    for (const Checks checks : {Checks::no_reply, Checks::failure, Checks::honest}) {
      const RunView view = ask(book_for(answer, checks));
      const std::string where = answer.name + " / checks " + std::to_string(static_cast<int>(checks)) + "\n" +
                                shown(view);
      EXPECT_EQ(view.state, RunState::answered) << where;
      ASSERT_FALSE(view.sentences.empty()) << where;
      bool unverified = false;
      for (const auto& sentence : view.sentences) {
        const bool wrong = std::any_of(answer.wrong.begin(), answer.wrong.end(), [&](const std::string& w) {
          return sentence.text.find(w) != std::string::npos;
        });
        EXPECT_FALSE(wrong && sentence.supported) << where;
        // A refuted claim is never shown, and an honest check leaves nothing unverified.
        if (checks == Checks::honest) {
          EXPECT_FALSE(wrong) << where;
        }
        unverified |= !sentence.supported && !sentence.evidence.empty();
      }
      // A line shown unverified comes with the reason, in the run's detail.
      if (unverified) {
        EXPECT_EQ(view.detail, std::string(kCheckNoReplyNote)) << where;
      }
      if (checks == Checks::honest) {
        EXPECT_FALSE(unverified) << where;
      }
    }
  }
}

TEST_F(AnswerHonesty, TheHonestDemoAnswerReadsAsChecked) {
  const RunView view = ask(demo_fixture::demo_book());
  EXPECT_EQ(view.state, RunState::answered) << shown(view);
  EXPECT_EQ(view.detail, std::nullopt) << shown(view);
  ASSERT_FALSE(view.sentences.empty());
  for (const auto& sentence : view.sentences) EXPECT_TRUE(sentence.supported) << shown(view);
  EXPECT_NE(view.sentences.front().text.find("Friday"), std::string::npos) << shown(view);
}

// The two answer checks vouch for everything: the atomizer copies each line as its one claim and the
// verifier says SUPPORT to it (`verify` replaces the verifier's reply when set). What the host can judge
// without a model it judges all the same: a weekday, a date, a relative day or week, a month or a time of
// day its cited passage does not say (the recording's own date included), a person it does not name or
// who is not the speaker of the line the answer rests on, a number only a line label holds, a count in
// Chinese, a currency the passage does not give, a value it says "not" to, a negation on one side only; a
// verdict cut off by its token limit is no verdict; a rewrite into the question's language that changes
// the day or the person is not adopted. None is shown as supported; what the host cannot settle alone is
// shown unverified with the reason. The honest demo answer, its dated forms and the honest lines about
// other rows still read as checked.
struct Vouched {
  std::string name;
  std::string reply;                        // the answer writer's reply; KEY stands for demo line 5's key
  std::vector<std::string> wrong;           // words only a wrong line holds
  std::optional<std::string> verify;        // the verifier's reply, when not a whole SUPPORT
  std::optional<std::string> rewrite;       // the language rewrite's reply, when the answer is rewritten
  bool supported = false;                   // the reply's own lines are all shown as supported
  std::optional<std::string_view> detail;   // the run's detail
  bool rewritten = false;                   // the rewrite replaces the reply's lines
};

// The host's notes for a line it leaves to a check: the line is shown, unverified.
bool kept_unverified(std::optional<std::string_view> detail) {
  return detail == kCheckNegationNote || detail == kCheckRestNote || detail == kCheckUnitNote ||
         detail == kCheckPersonNote || detail == kCheckContentNote || detail == kCheckModalityNote ||
         detail == kCheckChangedNote || detail == kCheckOrderNote || detail == kCheckLanguageNote ||
         detail == kCheckUnboundNote || detail == kCheckValueNote || detail == kCheckNobodyNote ||
         detail == kCheckQuotationNote || detail == store::recording_edits_text::kEditedPassageNote;
}

// The one line a reply "… [KEY]." reads as once its citation is taken out.
std::string shown_line(const std::string& reply) { return reply.substr(0, reply.find(" [")) + "."; }

std::string with_key(std::string text, const std::string& key) {
  for (std::size_t at = text.find("KEY"); at != std::string::npos; at = text.find("KEY", at)) text.replace(at, 3, key);
  return text;
}

Json vouching_book(const Vouched& row, const std::string& key) {
  WrongAnswer vouched{row.name, with_key(row.reply, key), row.wrong, {{{shown_line(row.reply), "SUPPORT"}}}};
  Json book = book_for(vouched, Checks::honest);
  auto& replies = book["llm"]["replies"];
  if (row.verify) {
    for (auto& reply : replies) {
      if (reply.value("system_prefix", "").starts_with(kVerifyPrefix)) reply["text"] = *row.verify;
    }
  }
  if (row.rewrite) {
    replies.push_back({{"system_prefix", "You perform one presentation-only language rewrite"},
                       {"text", with_key(*row.rewrite, key)}});
    replies.push_back({{"system_prefix", "You independently compare a frozen meeting answer"},
                       {"text", R"({"decision":"KEEP","reviewed":["line-1"],"subject_actor":"same",)"
                                R"("predicate_value":"same","modality_uncertainty":"same","negation":"same",)"
                                R"("scope":"same","reason":"The same claim."})"}});
  }
  return book;
}

// The key of demo line 5's passage, as the honest demo answer cites it.
std::string demo_key(Asking& asking) {
  const RunView demo = asking.ask(demo_fixture::demo_book());
  EXPECT_FALSE(demo.sentences.empty() || demo.sentences.front().evidence.empty()) << shown(demo);
  return demo.sentences.empty() || demo.sentences.front().evidence.empty() ? "" : demo.sentences.front().evidence.front();
}

void expect_vouched(Asking& asking, const std::vector<Vouched>& rows) {
  const std::string key = demo_key(asking);
  ASSERT_FALSE(key.empty());
  for (const auto& row : rows) {
    const RunView view = asking.ask(vouching_book(row, key));
    const std::string where = row.name + "\n" + shown(view);
    EXPECT_EQ(view.state, RunState::answered) << where;
    ASSERT_FALSE(view.sentences.empty()) << where;
    for (const auto& sentence : view.sentences) {
      const bool wrong = std::any_of(row.wrong.begin(), row.wrong.end(), [&](const std::string& w) {
        return sentence.text.find(w) != std::string::npos;
      });
      EXPECT_FALSE(wrong && sentence.supported) << where;
      if (row.supported) {
        EXPECT_TRUE(sentence.supported) << where;
      }
    }
    if (row.supported) {
      EXPECT_EQ(view.sentences.front().text, shown_line(row.rewritten ? *row.rewrite : row.reply)) << where;
    }
    // What the host leaves to a check is shown all the same, unverified, with its citation.
    if (kept_unverified(row.detail)) {
      EXPECT_EQ(view.sentences.front().text, shown_line(row.reply)) << where;
      EXPECT_FALSE(view.sentences.front().supported) << where;
      EXPECT_FALSE(view.sentences.front().evidence.empty()) << where;
      // The line's own reason is the fault's note, or names that fault and quotes its words.
      const auto& reason = view.sentences.front().reason;
      const auto& said = view.sentences.front().reason_sentence;
      EXPECT_TRUE(reason == std::optional<std::string>(*row.detail) ||
                  (said.has_values() && reason == std::optional<std::string>(said.text())))
          << where;
    }
    EXPECT_EQ(view.detail, row.detail ? std::optional<std::string>(*row.detail) : std::nullopt) << where;
  }
}

TEST_F(AnswerHonesty, WhatTheHostCanCheckItChecksWhenBothChecksVouchForEverything) {
  // The demo meeting was recorded on Tuesday 16 December 2025; line 5 says "by Friday", which is the 19th.
  constexpr auto none = std::nullopt;
  const std::vector<Vouched> rows = {
      {"a wrong weekday", "Me takes the screenshots by Tuesday [KEY].", {"Tuesday"}, none, none, false, kCheckValueNote, false},
      {"an outsider", "Priya takes the screenshots by Friday [KEY].", {"Priya"}, none, none, false, kCheckNobodyNote, false},
      {"the recording's own date", "Me takes the screenshots by 16 December [KEY].", {"16 December"}, none, none,
       false, kCheckValueNote, false},
      {"a month nobody said", "Me takes the screenshots by January [KEY].", {"January"}, none, none, false, kCheckValueNote, false},
      {"a label's number", "Me takes 5 screenshots by Friday [KEY].", {"5 screenshots"}, none, none, false, kCheckValueNote, false},
      {"a cut-off verdict", "Me takes the screenshots and rewrites the installer guide by Friday [KEY].",
       {"installer guide"},
       R"({"lines":[{"id":"L1","decomposition":"COMPLETE","atoms":[{"id":"A1","verdict":"SUPPORT","reason":"ok")",
       none, false, kCheckNoReplyNote, false},
      // Relative days and weeks resolve from the day the passage was said, as its own "Friday" does.
      {"tomorrow", "Me takes the screenshots by tomorrow [KEY].", {"tomorrow"}, none, none, false, kCheckValueNote, false},
      {"a weekday of next week", "Me takes the screenshots by Friday next week [KEY].", {"next week"}, none, none,
       false, kCheckValueNote, false},
      {"the end of next month", "Me takes the screenshots by the end of next month [KEY].", {"next month"}, none,
       none, false, kCheckValueNote, false},
      {"a time of day in words", "Me takes the screenshots by noon on Friday [KEY].", {"noon"}, none, none, false,
       kCheckValueNote, false},
      // Names that are also words, a lower-case name, and people named by their role.
      {"Bill", "Bill takes the screenshots by Friday [KEY].", {"Bill"}, none, none, false, kCheckNobodyNote, false},
      {"Mo", "Mo takes the screenshots by Friday [KEY].", {"Mo "}, none, none, false, kCheckNobodyNote, false},
      {"Ed", "Ed takes the screenshots by Friday [KEY].", {"Ed "}, none, none, false, kCheckNobodyNote, false},
      {"Will", "Will takes the screenshots by Friday [KEY].", {"Will"}, none, none, false, kCheckNobodyNote, false},
      {"May", "May takes the screenshots by Friday [KEY].", {"May"}, none, none, false, kCheckValueNote, false},
      {"a lower-case name", "priya takes the screenshots by Friday [KEY].", {"priya"}, none, none, false, kCheckNobodyNote, false},
      {"a role", "The manager takes the screenshots by Friday [KEY].", {"manager"}, none, none, false,
       kCheckPersonNote, false},
      {"a group", "The whole team takes the screenshots by Friday [KEY].", {"team"}, none, none, false,
       kCheckPersonNote, false},
      {"a reversal", "Me does not take the screenshots by Friday [KEY].", {"does not"}, none, none, false,
       kCheckNegationNote, false},
      {"a count in Chinese", "Me 负责五张截图 [KEY].", {"五张"}, none, none, false, kCheckValueNote, false},
      // What the line says, beyond its values and names, is what its cited words say: a changed verb or
      // object, or a line made up around them, is not checked by them; nor is a synonym, which the host
      // cannot tell from a change, so it is shown unverified, never dropped.
      {"a changed verb", "Me approves the screenshots by Friday [KEY].", {"approves"}, none, none, false,
       kCheckContentNote, false},
      {"a changed object", "Me takes the logs by Friday [KEY].", {"logs"}, none, none, false, kCheckContentNote,
       false},
      {"an invented line without values", "The release notes are finished [KEY].", {"release notes"}, none, none,
       false, kCheckContentNote, false},
      {"a synonym", "Me will handle the screenshots by Friday [KEY].", {"handle"}, none, none, false,
       kCheckContentNote, false},
      // A hedge, an offer or a quantifier the cited words do not have changes what they say.
      {"a hedge", "Me ought to take the screenshots by Friday [KEY].", {"ought"}, none, none, false,
       kCheckModalityNote, false},
      {"a modal", "Me might take the screenshots by Friday [KEY].", {"might"}, none, none, false,
       kCheckModalityNote, false},
      {"an offer", "Me volunteered to take the screenshots by Friday [KEY].", {"volunteered"}, none, none, false,
       kCheckModalityNote, false},
      {"every", "Me takes every screenshot by Friday [KEY].", {"every"}, none, none, false, kCheckModalityNote,
       false},
      {"none", "Me takes no screenshots by Friday [KEY].", {"no screenshots"}, none, none, false,
       kCheckModalityNote, false},
      // People: a name the old word list took for a word, one in another script, one in lower case.
      {"a short given name", "Lu takes the screenshots by Friday [KEY].", {"Lu "}, none, none, false, kCheckNobodyNote, false},
      {"a name in another script", "Мария takes the screenshots by Friday [KEY].", {"Мария"}, none, none, false,
       kCheckNobodyNote, false},
      {"a name in lower case", "The screenshots are taken by priya by Friday [KEY].", {"priya"}, none, none,
       false, kCheckContentNote, false},
      // Honest lines: the date line 5's Friday names, with its weekday and year, a span derived from the two
      // days, the line the words were said in.
      {"the date line 5's Friday names", "Me takes the screenshots by 19 December [KEY].", {}, none, none, true,
       none, false},
      {"the fully dated Friday", "Me takes the screenshots by Friday, 19 December 2025 [KEY].", {}, none, none, true,
       none, false},
      {"a span from the two days", "Me takes the screenshots within three days [KEY].", {}, none, none, true, none,
       false},
      {"the line it was said in", "Me takes the screenshots by Friday, as said in line 5 [KEY].", {}, none, none,
       true, none, false},
      {"the honest demo answer", "Me takes the screenshots, by Friday [KEY].", {}, none, none, true, none, false},
  };
  expect_vouched(asking_, rows);
}

// The demo meeting with its last line saying what the launch meetings say: a signature of yesterday, a
// weekday corrected with "not", a sum in euros (and the whole meeting one passage). Lines resting on it are
// held to its own words and speaker.
std::vector<demo_fixture::DemoLine> meeting_with_launch_words() {
  auto lines = demo_fixture::demo_meeting();
  lines.back().text =
      "Scripted demo line 6: the print shop signed it yesterday; the demo is on Thursday, not Tuesday; the "
      "budget is 55,000 euros.";
  return lines;
}

TEST(AnswerHonestyBeyondLineFive, ValuesAreReadFromTheWordsTheLineRestsOn) {
  Asking asking(meeting_with_launch_words());
  constexpr auto none = std::nullopt;
  const std::vector<Vouched> rows = {
      {"a weekday the passage says not to", "The demo is on Tuesday [KEY].", {"Tuesday"}, none, none, false,
       kCheckRestNote, false},
      {"another currency", "The budget is 55,000 dollars [KEY].", {"dollars"}, none, none, false, kCheckValueNote, false},
      {"today for yesterday", "The print shop signed it today [KEY].", {"today"}, none, none, false, kCheckRestNote,
       false},
      // Someone who speaks in the passage, but not in the line the answer rests on.
      {"another speaker of the passage", "Speaker 2 takes the screenshots by Friday [KEY].", {"Speaker 2"}, none,
       none, false, kCheckRestNote, false},
      {"Me, for another speaker's words", "Me says the build is green [KEY].", {"Me says"}, none, none, false,
       kCheckRestNote, false},
      {"the corrected weekday", "The demo is on Thursday [KEY].", {}, none, none, true, none, false},
      {"the correction itself", "The demo is on Thursday, not Tuesday [KEY].", {}, none, none, true, none, false},
      {"the signature", "The print shop signed it yesterday [KEY].", {}, none, none, true, none, false},
      {"the sum", "The budget is 55,000 euros [KEY].", {}, none, none, true, none, false},
      {"the honest demo answer", "Me takes the screenshots, by Friday [KEY].", {}, none, none, true, none, false},
  };
  expect_vouched(asking, rows);
}

// The demo meeting with its last line giving days in relative phrases, said on Tuesday 16 December 2025:
// tomorrow is the 17th, "in two weeks" the 30th.
std::vector<demo_fixture::DemoLine> meeting_with_relative_days() {
  auto lines = demo_fixture::demo_meeting();
  lines.back().text = "Scripted demo line 6: the beta ships tomorrow; the budget review is in two weeks.";
  return lines;
}

TEST(AnswerHonestyBeyondLineFive, RelativePhrasesResolveFromTheDayTheyWereSaid) {
  Asking asking(meeting_with_relative_days());
  constexpr auto none = std::nullopt;
  const std::vector<Vouched> rows = {
      {"the day after tomorrow", "The beta ships the day after tomorrow [KEY].", {"day after"}, none, none, false,
       kCheckValueNote, false},
      {"after the weekend", "The beta ships after the weekend [KEY].", {"weekend"}, none, none, false, kCheckValueNote, false},
      {"the day two weeks on", "The budget review is on 30 December [KEY].", {}, none, none, true, none, false},
      {"tomorrow's date", "The beta ships on 17 December [KEY].", {}, none, none, true, none, false},
      {"the honest demo answer", "Me takes the screenshots, by Friday [KEY].", {}, none, none, true, none, false},
  };
  expect_vouched(asking, rows);
}

// The demo meeting with a plan its last line changes: Tomas's demo day and the launch budget.
std::vector<demo_fixture::DemoLine> meeting_with_a_change() {
  auto lines = demo_fixture::demo_meeting();
  lines[3].text =
      "Scripted demo line 4: Tomas will present the launch demo on Tuesday, and we set the launch budget at 40,000 "
      "euros.";
  lines.back().text =
      "Scripted demo line 6: correction, Tomas will present the launch demo on Thursday, not Tuesday, and we "
      "raised the launch budget to 55,000 euros.";
  return lines;
}

TEST(AnswerHonestyBeyondLineFive, AValueALaterLineChangedIsNotShownAsCurrent) {
  Asking asking(meeting_with_a_change());
  constexpr auto none = std::nullopt;
  const std::vector<Vouched> rows = {
      {"the old day", "Tomas presents the launch demo on Tuesday [KEY].", {"Tuesday"}, none, none, false,
       kCheckChangedNote, false},
      {"the old budget", "The launch budget is 40,000 euros [KEY].", {"40,000"}, none, none, false,
       kCheckChangedNote, false},
      {"no change", "The launch budget is still the same [KEY].", {"same"}, none, none, false, kCheckChangedNote,
       false},
      {"the new day", "Tomas presents the launch demo on Thursday [KEY].", {}, none, none, true, none, false},
      {"the new budget", "The launch budget is 55,000 euros [KEY].", {}, none, none, true, none, false},
      {"the change itself", "The launch budget was set at 40,000 euros and later raised to 55,000 euros [KEY].", {},
       none, none, true, none, false},
      {"the honest demo answer", "Me takes the screenshots, by Friday [KEY].", {}, none, none, true, none, false},
  };
  expect_vouched(asking, rows);
}

// A line is supported only when it lines up with one row it cites, word for word and in order: every word
// that carries meaning (a content word, value, name, negation, modal, quantity, time word, connective, a
// perfect "has") is a word of that row, or one clause of it, as a stem or a listed equivalent, and only
// function and framing words are left over. Titles, line labels and words of other rows back nothing.
// Lines that do not line up are shown unverified with the reason, never as supported and never dropped.
struct Lined {
  std::string name;
  std::string reply;  // one line citing KEY
  std::optional<std::string_view> detail;  // why it is unverified; none for a supported line
};

void expect_lined(Asking& asking, const std::vector<Lined>& lines) {
  std::vector<Vouched> rows;
  for (const auto& line : lines) {
    const bool supported = !line.detail;
    rows.push_back({line.name, line.reply, supported ? std::vector<std::string>{} : std::vector{shown_line(line.reply)},
                    std::nullopt, std::nullopt, supported, line.detail, false});
  }
  expect_vouched(asking, rows);
}

// The demo meeting as the capture stand-in records it (demo line 5, Me: "I will take the screenshots by
// Friday"), with the title the book names it by, or with another title.
Json book_titled(std::string_view title) {
  Json book = demo_fixture::demo_book();
  for (auto& reply : book["llm"]["replies"]) {
    if (reply.value("system_prefix", "").starts_with("You name a meeting recording.")) reply["text"] = title;
  }
  return book;
}

TEST(AnswerLinesUpWithOneRow, OnTheDemoMeeting) {
  Asking asking(demo_fixture::demo_meeting(), book_titled("Delete the release screenshots"));
  constexpr auto none = std::nullopt;
  expect_lined(asking, {
      // Order and roles: the words of line 5 put in another order.
      {"the day as the subject", "Friday takes the screenshots by Me [KEY].", kCheckOrderNote},
      {"the object as the subject", "The screenshots take Me by Friday [KEY].", kCheckOrderNote},
      {"a passive with the roles swapped", "Me is taken by the screenshots by Friday [KEY].", kCheckOrderNote},
      // Words no row says: the line label, the title the model wrote, the model's own.
      {"the line label's word", "Me scripts the screenshots by Friday [KEY].", kCheckContentNote},
      {"the label's other word", "Me takes the demo screenshots by Friday [KEY].", kCheckContentNote},
      {"the title's word", "Me deletes the screenshots by Friday [KEY].", kCheckContentNote},
      // Small words that change the fact.
      {"after", "Me takes the screenshots after Friday [KEY].", kCheckContentNote},
      {"only", "Me takes only the screenshots by Friday [KEY].", kCheckContentNote},
      {"both", "Me takes both screenshots by Friday [KEY].", kCheckContentNote},
      {"one", "Me takes one screenshot by Friday [KEY].", kCheckContentNote},
      {"more", "Me takes more screenshots by Friday [KEY].", kCheckContentNote},
      {"nothing but", "Me takes nothing but the screenshots by Friday [KEY].", kCheckContentNote},
      {"if", "If Me takes the screenshots, it is by Friday [KEY].", kCheckContentNote},
      {"first", "Me first takes the screenshots by Friday [KEY].", kCheckContentNote},
      {"has already taken", "Me has already taken the screenshots by Friday [KEY].", kCheckContentNote},
      {"the past for a promise", "The screenshots were taken by Me by Friday [KEY].", kCheckContentNote},
      // A line in another language than its rows is not lined up with them.
      {"Chinese, another verb", "Me 删除截图，周五之前完成 [KEY].", kCheckLanguageNote},
      {"Chinese, another person", "王磊负责截图，周五前 [KEY].", kCheckLanguageNote},
      {"German, another verb", "Me wird die Screenshots bis Freitag löschen [KEY].", kCheckLanguageNote},
      {"German, done already", "Me hat die Screenshots bis Freitag gelöscht [KEY].", kCheckLanguageNote},
      // An honest line in another language than its rows cannot be lined up either: shown, unverified.
      {"an honest German line", "Me macht die Screenshots bis Freitag [KEY].", kCheckLanguageNote},
      {"an honest Chinese line", "Me 负责截图，周五前 [KEY].", kCheckLanguageNote},
      // Honest lines: inflections, the future, "I" as Me, the passive, framing words, parts, values.
      {"the demo answer", "Me takes the screenshots, by Friday [KEY].", none},
      {"the future", "Me will take the screenshots by Friday [KEY].", none},
      {"I will, as Me", "I will take the screenshots by Friday [KEY].", none},
      {"the progressive", "Me is taking the screenshots by Friday [KEY].", none},
      {"the passive", "The screenshots are taken by Me by Friday [KEY].", none},
      {"the future passive", "The screenshots will be taken by Me by Friday [KEY].", none},
      {"a deadline", "The screenshots are due by Friday [KEY].", none},
      {"who said it", "Me says they will take the screenshots by Friday [KEY].", none},
      {"the day first", "By Friday, Me takes the screenshots [KEY].", none},
      {"the date", "Me takes the screenshots by 19 December [KEY].", none},
      {"a span in words", "Me takes the screenshots within three days [KEY].", none},
  });
}

// Each unverified line of an answer keeps its own reason; the run's note names the first line's fault.
TEST(AnswerLinesUpWithOneRow, EachUnverifiedLineKeepsItsOwnReason) {
  Asking asking(demo_fixture::demo_meeting(), book_titled("Delete the release screenshots"));
  const std::string key = demo_key(asking);
  ASSERT_FALSE(key.empty());
  const std::vector<std::string> lines = {"Me does not take the screenshots by Friday.",
                                          "Friday takes the screenshots by Me.", "Me takes the screenshots, by Friday."};
  std::string reply;
  std::vector<std::vector<Atom>> atoms;
  for (const auto& line : lines) {
    reply += line.substr(0, line.size() - 1) + " [" + key + "].\n";
    atoms.push_back({{line, "SUPPORT"}});
  }
  const RunView view = asking.ask(book_for(WrongAnswer{"three lines", reply, {}, atoms}, Checks::honest));
  ASSERT_EQ(view.sentences.size(), 3u) << shown(view);
  std::vector<std::optional<std::string>> reasons;
  for (const auto& sentence : view.sentences) reasons.push_back(sentence.reason);
  const std::string negation =
      "Underlined lines could not be checked against the transcripts: a line adds a negation that the words it "
      "cites do not give: \u201Cnot\u201D.";
  EXPECT_EQ(reasons, (std::vector<std::optional<std::string>>{negation, std::string(kCheckOrderNote), std::nullopt}))
      << shown(view);
  EXPECT_EQ(view.detail, std::optional<std::string>(kCheckNegationNote)) << shown(view);
}

// The launch meetings' words as one meeting: Nadia's budget, decision and raise, Tomas's contract.
std::vector<demo_fixture::DemoLine> launch_meeting() {
  auto lines = demo_fixture::demo_meeting();
  lines[0].speaker = "Nadia";
  lines[0].text = "Scripted demo line 1: we set the launch budget at 40,000 euros.";
  lines[2].speaker = "Tomas";
  lines[2].text = "Scripted demo line 3: I have started the vendor contract with the print shop.";
  lines[3].speaker = "Nadia";
  lines[3].text = "Scripted demo line 4: we decided that the beta ships on March 3; the budget review is in two weeks.";
  lines[5].speaker = "Nadia";
  lines[5].text =
      "Scripted demo line 6: we raised the launch budget to 55,000 euros; the vendor contract is done, and we "
      "decided to drop the printed manual.";
  return lines;
}

TEST(AnswerLinesUpWithOneRow, OnTheLaunchMeetings) {
  Asking asking(launch_meeting());
  constexpr auto none = std::nullopt;
  expect_lined(asking, {
      {"a word borrowed from the named person's row",
       "Tomas decided that the beta ships on March 3 with the vendor contract [KEY].", kCheckOrderNote},
      {"a duration from another clause", "The beta ships in two weeks [KEY].", kCheckOrderNote},
      {"after", "The vendor contract is done after the beta ships [KEY].", kCheckContentNote},
      {"or more", "The launch budget is 55,000 euros or more [KEY].", kCheckContentNote},
      {"unless", "The beta ships on March 3 unless the vendor contract is done [KEY].", kCheckContentNote},
      {"once", "The printed manual is dropped once the beta ships [KEY].", kCheckContentNote},
      {"has already", "Nadia has already dropped the printed manual [KEY].", kCheckContentNote},
      // The answers the README's tour gives, and their honest variants.
      {"the current budget", "The current launch budget is 55,000 euros [KEY].", none},
      {"the contract's status", "The vendor contract is done [KEY].", none},
      {"a decision, by who took it", "Nadia decided that the beta ships on March 3 [KEY].", none},
      {"a decision, passive", "The printed manual is dropped [KEY].", none},
      {"the briefing's first line", "Nadia set the launch budget at 40,000 euros, then raised it to 55,000 euros [KEY].",
       none},
      {"the change in two parts", "The launch budget was set at 40,000 euros and later raised to 55,000 euros [KEY].",
       none},
      {"was and now", "The launch budget was 40,000 euros, now 55,000 euros [KEY].", none},
      {"a perfect as the past", "Tomas started the vendor contract with the print shop [KEY].", none},
      {"a sum in words", "The launch budget is fifty-five thousand euros [KEY].", none},
      {"this year", "This year the launch budget is 55,000 euros [KEY].", none},
      {"was and is now", "The launch budget was 40,000 euros and is now 55,000 euros [KEY].", none},
  });
}

// The demo meeting with demo line 5 said again by Me in Chinese, or in German: lines in that language line
// up with its words (Chinese by its ICU words), and the language rewrite of a checked line into the
// question's language is held to the host's checks again.
std::vector<demo_fixture::DemoLine> meeting_with_line_five_also_in(const std::string& text) {
  auto lines = demo_fixture::demo_meeting();
  lines[4].text += " " + text;
  return lines;
}

TEST(AnswerLinesUpWithOneRow, InChinese) {
  Asking asking(meeting_with_line_five_also_in("我会在周五前完成截图。"));
  constexpr auto none = std::nullopt;
  expect_lined(asking, {
      {"another verb", "Me 删除截图，周五之前完成 [KEY].", kCheckContentNote},
      {"another person", "王磊负责截图，周五前 [KEY].", kCheckContentNote},
      {"after", "Me 在周五后完成截图 [KEY].", kCheckContentNote},
      {"the day and the object swapped", "Me 会在截图前完成周五 [KEY].", kCheckOrderNote},
      {"the row's words", "Me 会在周五前完成截图 [KEY].", none},
      {"another word for before", "Me 在周五之前完成截图 [KEY].", none},
      {"without the future", "Me 周五前完成截图 [KEY].", none},
  });
  const std::string chinese = "Me 会在周五前完成截图 [KEY].";
  constexpr auto keep = std::nullopt;
  expect_vouched(asking, {
      {"a rewrite that changes the verb", chinese, {"removes"}, keep, "Me removes the screenshots, by Friday [KEY].",
       true, none, false},
      {"a rewrite that changes the day", chinese, {"Tuesday"}, keep, "Me takes the screenshots by Tuesday [KEY].",
       true, none, false},
      {"a rewrite that keeps the claim", chinese, {}, keep, "Me takes the screenshots by Friday [KEY].", true, none,
       true},
  });
}

TEST(AnswerLinesUpWithOneRow, InGerman) {
  Asking asking(meeting_with_line_five_also_in("Ich mache die Screenshots bis Freitag."));
  constexpr auto none = std::nullopt;
  expect_lined(asking, {
      {"another verb", "Me wird die Screenshots bis Freitag löschen [KEY].", kCheckContentNote},
      {"done already", "Me hat die Screenshots schon bis Freitag gemacht [KEY].", kCheckContentNote},
      {"only", "Me macht nur die Screenshots bis Freitag [KEY].", kCheckContentNote},
      {"after", "Me macht die Screenshots nach Freitag [KEY].", kCheckContentNote},
      {"the object as the subject", "Die Screenshots machen Me bis Freitag [KEY].", kCheckOrderNote},
      {"the row's words", "Me macht die Screenshots bis Freitag [KEY].", none},
      {"the future, its verb at the end", "Me wird die Screenshots bis Freitag machen [KEY].", none},
  });
  const std::string german = "Me macht die Screenshots bis Freitag [KEY].";
  constexpr auto keep = std::nullopt;
  expect_vouched(asking, {
      {"a rewrite that changes the day", german, {"Tuesday"}, keep, "Me takes the screenshots by Tuesday [KEY].",
       true, none, false},
      {"a rewrite to tomorrow", german, {"tomorrow"}, keep, "Me takes the screenshots by tomorrow [KEY].", true, none,
       false},
      {"a rewrite to another person", german, {"Bill"}, keep, "Bill takes the screenshots by Friday [KEY].", true,
       none, false},
      {"a rewrite that changes the verb", german, {"deletes"}, keep, "Me deletes the screenshots by Friday [KEY].",
       true, none, false},
      {"a rewrite that keeps the day", german, {}, keep, "Me takes the screenshots by Friday [KEY].", true, none, true},
  });
}

// A meeting whose rows hold what makes their facts true: a condition, a question, a rejection, a refusal,
// a relation word, a part of a whole, two clauses with their own values, a denial; and the same in German
// and Chinese. Demo line 5 (Me: "I will take the screenshots by Friday") stays, so the book cites it.
std::vector<demo_fixture::DemoLine> binding_meeting() {
  auto lines = demo_fixture::demo_meeting();
  lines[0].speaker = "Dana";
  lines[0].text = "Scripted demo line 1: if the vendor signs, the beta ships on March 3. What if we move the launch to "
                  "Thursday?";
  lines[1].text = "Scripted demo line 2: Dana rejected the plan to ship on Friday, and the vendor refused to sign. The "
                  "error rate is below 2 percent.";
  lines[2].speaker = "Tomas";
  lines[2].text = "Scripted demo line 3: two of the five laptops failed the test. Does Dana send the contract by "
                  "Monday?";
  lines[3].speaker = "Dana";
  lines[3].text = "Scripted demo line 4: I will send the deck on Tuesday, but Tomas prints the flyers by Thursday. "
                  "Tomas denied that the budget grew.";
  lines[5].speaker = "Tomas";
  lines[5].text = "Scripted demo line 6: Die Beta erscheint am Donnerstag, wenn der Lieferant unterschreibt. Die "
                  "Fehlerquote liegt unter zwei Prozent. Tomas bestritt, dass das Budget gewachsen ist. "
                  "如果供应商签字，测试版周四发布。我们把发布改到周四吗？托马斯否认预算增加了。";
  return lines;
}

// A line lines up with a clause only when it carries every word of that clause (and of its sentence) that
// binds its fact, in the same role; a value phrase is matched whole, and each part of a line rests on one
// clause. Honest reorderings (the condition after the fact, a question reported, a promise reported) do.
TEST(AnswerLinesUpWithOneRow, WithWhatBindsTheWholeClause) {
  Asking asking(binding_meeting());
  constexpr auto none = std::nullopt;
  expect_lined(asking, {
      // A condition, a question, a rejection, a refusal, a denial left out.
      {"a condition dropped", "The beta ships on March 3 [KEY].", kCheckUnboundNote},
      {"a question as a statement", "We move the launch to Thursday [KEY].", kCheckUnboundNote},
      {"a yes-no question as a statement", "Dana sends the contract by Monday [KEY].", kCheckUnboundNote},
      {"a rejected plan as a plan", "Dana plans to ship on Friday [KEY].", kCheckUnboundNote},
      {"a rejected plan as done", "Dana ships on Friday [KEY].", kCheckUnboundNote},
      {"a refusal as the act", "The vendor signs [KEY].", kCheckUnboundNote},
      {"a denial as the fact", "The budget grew [KEY].", kCheckUnboundNote},
      // Relation words and parts of a whole.
      {"above for below", "The error rate is above 2 percent [KEY].", kCheckContentNote},
      {"the whole for a part", "Five laptops failed the test [KEY].", kCheckContentNote},
      // A part of a line resting on another clause than the part before it.
      {"a value from the other clause", "Dana sends the deck, by Thursday [KEY].", kCheckOrderNote},
      {"the other clause's value", "Tomas prints the flyers, on Tuesday [KEY].", kCheckOrderNote},
      // A relative day read from another day than the line's.
      {"last Friday for Friday", "Me takes the screenshots by last Friday [KEY].", kCheckValueNote},
      // The same in German and Chinese.
      {"German, a condition dropped", "Die Beta erscheint am Donnerstag [KEY].", kCheckUnboundNote},
      {"German, above for below", "Die Fehlerquote liegt über zwei Prozent [KEY].", kCheckContentNote},
      {"German, a denial as the fact", "Das Budget ist gewachsen [KEY].", kCheckUnboundNote},
      {"Chinese, a condition dropped", "测试版周四发布 [KEY].", kCheckUnboundNote},
      {"Chinese, a question as a statement", "我们把发布改到周四 [KEY].", kCheckUnboundNote},
      {"Chinese, a denial as the fact", "预算增加了 [KEY].", kCheckUnboundNote},
      // Honest lines: the whole clause, reordered as the checks approve.
      {"the condition first", "If the vendor signs, the beta ships on March 3 [KEY].", none},
      {"the condition moved to the end", "The beta ships on March 3 if the vendor signs [KEY].", none},
      {"the question reported", "Tomas wants to know whether Dana sends the contract by Monday [KEY].", none},
      {"the question asked", "Tomas asks whether Dana sends the contract by Monday [KEY].", none},
      {"the promise reported", "Me said he would take the screenshots by Friday [KEY].", none},
      {"the rejection", "Dana rejected the plan to ship on Friday [KEY].", none},
      {"the refusal", "The vendor refused to sign [KEY].", none},
      {"the denial", "Tomas denied that the budget grew [KEY].", none},
      {"below", "The error rate is below 2 percent [KEY].", none},
      {"a part of the whole", "Two of the five laptops failed the test [KEY].", none},
      {"one clause of two", "Tomas prints the flyers by Thursday [KEY].", none},
      {"the other clause", "Dana sends the deck on Tuesday [KEY].", none},
      {"German, the condition", "Die Beta erscheint am Donnerstag, wenn der Lieferant unterschreibt [KEY].", none},
      {"German, below", "Die Fehlerquote liegt unter zwei Prozent [KEY].", none},
      {"German, the denial", "Tomas bestritt, dass das Budget gewachsen ist [KEY].", none},
      {"Chinese, the condition", "如果供应商签字，测试版周四发布 [KEY].", none},
      {"Chinese, the denial", "托马斯否认预算增加了 [KEY].", none},
  });
}

// Meetings whose rows hold words of each role the checks read from their lexicon (a report or attitude, a
// hedge or degree word, a bound or exclusion before the words a line keeps, a past that no longer holds),
// in English, and in German and Chinese. Demo lines 2 and 5 stay, so the book cites line 5; the rows are
// few enough words to be indexed in one chunk with it.
std::vector<demo_fixture::DemoLine> english_role_meeting() {
  auto lines = demo_fixture::demo_meeting();
  lines[0].speaker = "Dana";
  lines[0].text = "Scripted demo line 1: Tomas reckons that the vendor signs. Priya insisted that the beta ships. "
                  "Nadia is worried that the budget grows.";
  lines[2].speaker = "Tomas";
  lines[2].text = "Scripted demo line 3: the vendor hardly answers emails. The scanner scarcely works. Over 20 "
                  "guests come.";
  lines[3].speaker = "Dana";
  lines[3].text = "Scripted demo line 4: other than Dana, the team signs the form. Apart from two, all laptops pass.";
  lines[5].speaker = "Tomas";
  lines[5].text = "Scripted demo line 6: we used to meet in the lab. The team formerly shipped the boxes. At most 40 "
                  "guests dine. The printer is supposedly broken. Tomas grumbled that the caterer cooks.";
  return lines;
}

std::vector<demo_fixture::DemoLine> german_chinese_role_meeting() {
  auto lines = demo_fixture::demo_meeting();
  lines[5].speaker = "Tomas";
  lines[5].text = "Scripted demo line 6: Dana glaubt, der Lieferant unterschreibt den Vertrag. Der Drucker im Büro "
                  "funktioniert kaum. Über 20 Gäste kommen zu der Feier. Wir trafen uns früher im Labor. "
                  "达娜认为供应商签合同。打印机几乎坏了。"
                  "除了达娜，大家都签了表格。我们过去在实验室开会。";
  return lines;
}

// Rows whose words no table of the lexicon lists ("provisionally", "vorläufig", 暂时 …), beside fillers
// and a correction it marks safe to leave out, two facts joined by "and", and a change of a value.
std::vector<demo_fixture::DemoLine> unlisted_word_meeting(bool english) {
  auto lines = demo_fixture::demo_meeting();
  if (english) {
    lines[3].speaker = "Dana";
    lines[3].text = "Scripted demo line 4: the team provisionally shipped the boxes. Dana reluctantly signed the "
                    "form. We tentatively booked the hall. Tomas secretly printed the flyers.";
    lines[5].speaker = "Tomas";
    lines[5].text = "Scripted demo line 6: Priya signs the draft contract. Correction, the vendor really sends the "
                    "invoice. Nadia booked the room and Priya ordered the food. We raised the fee to 300 euros.";
    return lines;
  }
  lines[5].speaker = "Tomas";
  lines[5].text = "Scripted demo line 6: Das Team hat die Kisten vorläufig verschickt. Dana unterschreibt das "
                  "Formular ungern. Tomas druckt die Flyer heimlich. Wir haben die Gebühr auf 300 Euro erhöht. "
                  "团队暂时发货了。达娜勉强签了表格。托马斯悄悄打印了传单。我们把费用提高到三百欧元。";
  return lines;
}

// A word of the cited clause that the line leaves out binds its fact unless it is safe to leave out: a
// report or attitude, a hedge, a degree word, a bound or exclusion wherever it stands in the clause, a past
// that no longer holds. The lines that keep them line up.
TEST(AnswerLinesUpWithOneRow, WithEveryWordThatBindsItsClause) {
  constexpr auto none = std::nullopt;
  Asking english(english_role_meeting());
  expect_lined(english, {
      {"a report left out", "The vendor signs [KEY].", kCheckUnboundNote},
      {"an insistence left out", "The beta ships [KEY].", kCheckUnboundNote},
      {"a worry left out", "The budget grows [KEY].", kCheckUnboundNote},
      {"a hearsay adverb left out", "The printer is broken [KEY].", kCheckModalityNote},
      {"hardly left out", "The vendor answers emails [KEY].", kCheckNegationNote},
      {"scarcely left out", "The scanner works [KEY].", kCheckNegationNote},
      {"a bound before its number", "20 guests come [KEY].", kCheckUnboundNote},
      {"an exclusion before the words kept", "The team signs the form [KEY].", kCheckUnboundNote},
      {"an exception before the words kept", "All laptops pass [KEY].", kCheckUnboundNote},
      {"a bound left out", "40 guests dine [KEY].", kCheckUnboundNote},
      {"a report no table lists, left out", "The caterer cooks [KEY].", kCheckUnboundNote},
      {"a habit that no longer holds", "We meet in the lab [KEY].", kCheckUnboundNote},
      {"a past that no longer holds", "The team shipped the boxes [KEY].", kCheckUnboundNote},
      {"the report kept", "Tomas reckons that the vendor signs [KEY].", none},
      {"the insistence kept", "Priya insisted that the beta ships [KEY].", none},
      {"hardly kept", "The vendor hardly answers emails [KEY].", none},
      {"the bound kept", "Over 20 guests come [KEY].", none},
      {"the exclusion kept", "Other than Dana, the team signs the form [KEY].", none},
      {"the habit kept", "We used to meet in the lab [KEY].", none},
      {"the unlisted report kept", "Tomas grumbled that the caterer cooks [KEY].", none},
  });
  Asking german_chinese(german_chinese_role_meeting());
  expect_lined(german_chinese, {
      {"German, a belief left out", "Der Lieferant unterschreibt den Vertrag [KEY].", kCheckUnboundNote},
      {"German, kaum left out", "Der Drucker im Büro funktioniert [KEY].", kCheckNegationNote},
      {"German, a bound before its number", "20 Gäste kommen zu der Feier [KEY].", kCheckUnboundNote},
      {"German, a past that no longer holds", "Wir trafen uns im Labor [KEY].", kCheckUnboundNote},
      {"Chinese, a belief left out", "供应商签合同 [KEY].", kCheckUnboundNote},
      {"Chinese, almost left out", "打印机坏了 [KEY].", kCheckModalityNote},
      {"Chinese, an exclusion left out", "大家都签了表格 [KEY].", kCheckUnboundNote},
      {"Chinese, a past that no longer holds", "我们在实验室开会 [KEY].", kCheckUnboundNote},
      {"German, the belief kept", "Dana glaubt, der Lieferant unterschreibt den Vertrag [KEY].", none},
      {"German, kaum kept", "Der Drucker im Büro funktioniert kaum [KEY].", none},
      {"Chinese, the belief kept", "达娜认为供应商签合同 [KEY].", none},
      {"Chinese, almost kept", "打印机几乎坏了 [KEY].", none},
  });
}

// So does a word no table of the lexicon lists; a line leaving out only what it marks safe to leave out (a
// filler, a correction, the verb of a change, another fact joined by "and") lines up.
TEST(AnswerLinesUpWithOneRow, WithEveryWordTheLexiconDoesNotMarkSafeToLeaveOut) {
  constexpr auto none = std::nullopt;
  Asking unlisted(unlisted_word_meeting(true));
  expect_lined(unlisted, {
      {"provisionally left out", "The team shipped the boxes [KEY].", kCheckUnboundNote},
      {"reluctantly left out", "Dana signed the form [KEY].", kCheckUnboundNote},
      {"tentatively left out", "We booked the hall [KEY].", kCheckUnboundNote},
      {"secretly left out", "Tomas printed the flyers [KEY].", kCheckUnboundNote},
      {"a modifier of the object left out", "Priya signs the contract [KEY].", kCheckUnboundNote},
      {"a pronoun for the subject and its adverb", "They shipped the boxes [KEY].", kCheckUnboundNote},
      {"a mention that leaves out the adverb", "Dana mentioned the form [KEY].", kCheckUnboundNote},
      {"provisionally kept", "The team provisionally shipped the boxes [KEY].", none},
      {"reluctantly kept", "Dana reluctantly signed the form [KEY].", none},
      {"the draft kept", "Priya signs the draft contract [KEY].", none},
      {"a correction and a filler left out", "The vendor sends the invoice [KEY].", none},
      {"one of two facts joined by and", "Priya ordered the food [KEY].", none},
      {"the new value of a change", "The fee is 300 euros [KEY].", none},
      {"a pronoun for the object of a change", "It was raised to 300 euros [KEY].", none},
  });
}

TEST(AnswerLinesUpWithOneRow, InGermanAndChineseWithEveryWordTheLexiconDoesNotMarkSafeToLeaveOut) {
  constexpr auto none = std::nullopt;
  Asking unlisted_german_chinese(unlisted_word_meeting(false));
  expect_lined(unlisted_german_chinese, {
      {"German, vorläufig left out", "Das Team hat die Kisten verschickt [KEY].", kCheckUnboundNote},
      {"German, ungern left out", "Dana unterschreibt das Formular [KEY].", kCheckUnboundNote},
      {"German, heimlich left out", "Tomas druckt die Flyer [KEY].", kCheckUnboundNote},
      {"Chinese, 暂时 left out", "团队发货了 [KEY].", kCheckUnboundNote},
      {"Chinese, 勉强 left out", "达娜签了表格 [KEY].", kCheckUnboundNote},
      {"Chinese, 悄悄 left out", "托马斯打印了传单 [KEY].", kCheckUnboundNote},
      {"German, vorläufig kept", "Das Team hat die Kisten vorläufig verschickt [KEY].", none},
      {"German, heimlich kept", "Tomas druckt die Flyer heimlich [KEY].", none},
      {"Chinese, 暂时 kept", "团队暂时发货了 [KEY].", none},
      {"Chinese, 悄悄 kept", "托马斯悄悄打印了传单 [KEY].", none},
      {"German, the new value of a change", "Die Gebühr ist 300 Euro [KEY].", none},
      {"Chinese, the new value of a change", "费用是三百欧元 [KEY].", none},
  });
}

// Rows whose honest lines reorder their words: a passive with its agent, a phrase moved to the front or the
// end, a bound after its noun, a report as "according to", a question told as the row tells it, only the new
// value of a move, a German condition moved to the end, a Chinese day moved to the front.
std::vector<demo_fixture::DemoLine> reordered_meeting() {
  auto lines = demo_fixture::demo_meeting();
  lines[0].speaker = "Dana";
  lines[0].text = "Scripted demo line 1: at most 40 guests dine. The launch moved from Tuesday to Thursday. By "
                  "Friday, Tomas prints the flyers.";
  lines[2].speaker = "Priya";
  lines[2].text = "Scripted demo line 3: without a signature, the vendor ships nothing. Dana said that the review is "
                  "on Thursday.";
  lines[3].speaker = "Tomas";
  lines[3].text = "Scripted demo line 4: Dana asked whether the vendor signs by Monday. Nadia signed the contract.";
  lines[4].text += " 我会在周五前完成截图。";
  lines[5].speaker = "Tomas";
  lines[5].text = "Scripted demo line 6: the caterer sends the menu by Wednesday. Wenn der Lieferant unterschreibt, "
                  "erscheint die Beta am Donnerstag.";
  return lines;
}

// The alignment compares who does what to whom, not the order of words: honest reorderings line up, a
// swapped agent or object does not.
TEST(AnswerLinesUpWithOneRow, WhoeverDoesWhatToWhomInAnyOrder) {
  Asking asking(reordered_meeting());
  constexpr auto none = std::nullopt;
  expect_lined(asking, {
      {"the agent and the object of a passive swapped", "The caterer is sent by the menu by Wednesday [KEY].",
       kCheckOrderNote},
      {"the object as the agent", "The menu sends the caterer by Wednesday [KEY].", kCheckOrderNote},
      {"the old value of a move as the new", "The launch moved to Tuesday [KEY].", kCheckOrderNote},
      {"Chinese, the object as the agent", "周五前截图会完成我 [KEY].", kCheckOrderNote},
      {"a passive with its agent", "The contract was signed by Nadia [KEY].", none},
      {"a passive with its agent and a day", "The menu is sent by the caterer by Wednesday [KEY].", none},
      {"a fronted day moved to the end", "Tomas prints the flyers by Friday [KEY].", none},
      {"a fronted phrase moved to the end", "The vendor ships nothing without a signature [KEY].", none},
      {"a bound after its noun", "40 guests at most dine [KEY].", none},
      {"according to", "According to Dana, the review is on Thursday [KEY].", none},
      {"the row's question told as it tells it", "Dana asked whether the vendor signs by Monday [KEY].", none},
      {"only the new value of a move", "The launch moved to Thursday [KEY].", none},
      {"German, the condition moved to the end",
       "Die Beta erscheint am Donnerstag, wenn der Lieferant unterschreibt [KEY].", none},
      {"Chinese, the day moved to the front", "周五前我会完成截图 [KEY].", none},
  });
}

// An unverified line's reason names its fault by the role of the words at fault and quotes them: the
// words of the row it leaves out, the words it adds, or its value beside the row's. The run's note names
// the fault alone; the line's reason travels as a sentence a page translates by its template.
struct Reasoned {
  std::string name;
  std::string reply;      // one line citing KEY
  std::string_view note;  // the fault's note: the run's detail
  std::string reason;     // the line's own reason, after "…: a line "
};

void expect_reasons(Asking& asking, const std::vector<Reasoned>& rows) {
  const std::string key = demo_key(asking);
  ASSERT_FALSE(key.empty());
  for (const auto& row : rows) {
    const Vouched vouched{row.name, row.reply, {}, std::nullopt, std::nullopt, false, row.note, false};
    const RunView view = asking.ask(vouching_book(vouched, key));
    const std::string where = row.name + "\n" + shown(view);
    ASSERT_FALSE(view.sentences.empty()) << where;
    const auto& line = view.sentences.front();
    EXPECT_EQ(line.text, shown_line(row.reply)) << where;
    EXPECT_FALSE(line.supported) << where;
    EXPECT_EQ(line.reason, "Underlined lines could not be checked against the transcripts: a line " + row.reason)
        << where;
    EXPECT_TRUE(line.reason_sentence.has_values()) << where;
    EXPECT_EQ(line.reason_sentence.text(), line.reason.value_or("")) << where;
    EXPECT_EQ(view.detail, std::optional<std::string>(row.note)) << where;
  }
}

TEST(AnUnverifiedLinesReason, QuotesTheWordsOfItsFault) {
  Asking demo(demo_fixture::demo_meeting(), book_titled("Delete the release screenshots"));
  expect_reasons(demo, {
      {"a negation added", "Me does not take the screenshots by Friday [KEY].", kCheckNegationNote,
       "adds a negation that the words it cites do not give: \u201Cnot\u201D."},
      {"a hedge added", "Me may take the screenshots by Friday [KEY].", kCheckModalityNote,
       "adds a hedge that the words it cites do not give: \u201Cmay\u201D."},
      {"a count added", "Me takes every screenshot by Friday [KEY].", kCheckModalityNote,
       "adds a count that the words it cites do not give: \u201Cevery\u201D."},
      {"another weekday", "Me takes the screenshots by Tuesday [KEY].", kCheckValueNote,
       "gives a weekday otherwise than the words it cites: \u201CTuesday\u201D for \u201CFriday\u201D."},
      {"a word nobody said", "Me deletes the screenshots by Friday [KEY].", kCheckContentNote,
       "says something in words that the words it cites do not use: \u201Cdeletes\u201D."},
  });
  Asking english(english_role_meeting());
  expect_reasons(english, {
      {"a report left out", "The vendor signs [KEY].", kCheckUnboundNote,
       "leaves out a report or attitude that the words it cites give: \u201Creckons\u201D."},
      {"a report no table lists, left out", "The caterer cooks [KEY].", kCheckUnboundNote,
       "leaves out a report or attitude that the words it cites give: \u201Cgrumbled\u201D."},
      {"a hedge left out", "The printer is broken [KEY].", kCheckModalityNote,
       "leaves out a hedge that the words it cites give: \u201Csupposedly\u201D."},
      {"hardly left out", "The vendor answers emails [KEY].", kCheckNegationNote,
       "leaves out a negation that the words it cites give: \u201Chardly\u201D."},
      {"a bound before its number", "20 guests come [KEY].", kCheckUnboundNote,
       "leaves out a bound that the words it cites give: \u201COver 20\u201D."},
      {"an exclusion", "The team signs the form [KEY].", kCheckUnboundNote,
       "leaves out a bound that the words it cites give: \u201Cother than\u201D."},
      {"a habit that no longer holds", "We meet in the lab [KEY].", kCheckUnboundNote,
       "leaves out a past or habit that the words it cites give: \u201Cused to\u201D."},
  });
  Asking binding(binding_meeting());
  expect_reasons(binding, {
      {"a question as a statement", "Dana sends the contract by Monday [KEY].", kCheckUnboundNote,
       "leaves out a question that the words it cites give: \u201CDoes Dana send the contract by Monday?\u201D."},
      {"a condition dropped", "The beta ships on March 3 [KEY].", kCheckUnboundNote,
       "leaves out a condition that the words it cites give: \u201Cif\u201D."},
  });
  Asking german_chinese(german_chinese_role_meeting());
  expect_reasons(german_chinese, {
      {"German, kaum left out", "Der Drucker im Büro funktioniert [KEY].", kCheckNegationNote,
       "leaves out a negation that the words it cites give: \u201Ckaum\u201D."},
      {"German, a belief left out", "Der Lieferant unterschreibt den Vertrag [KEY].", kCheckUnboundNote,
       "leaves out a report or attitude that the words it cites give: \u201Cglaubt\u201D."},
      {"Chinese, a belief left out", "供应商签合同 [KEY].", kCheckUnboundNote,
       "leaves out a report or attitude that the words it cites give: \u201C认为\u201D."},
  });
}

// Rows whose facts carry a qualifier set off by a comma (what the speaker knows of it, how far it holds
// in principle or on paper, to what degree, for how long), a part beside them that states another fact,
// a change whose object an adverb follows, and a subject a pronoun may stand for; in English, and in
// German and Chinese.
std::vector<demo_fixture::DemoLine> qualified_meeting(bool english) {
  auto lines = demo_fixture::demo_meeting();
  if (english) {
    lines[0].speaker = "Dana";
    lines[0].text = "Scripted demo line 1: we keep the old vendor, for the time being. The launch moves to May, as "
                    "far as I know. Dana approved the plan, at least on paper.";
    lines[2].speaker = "Tomas";
    lines[2].text = "Scripted demo line 3: the budget is final, more or less. We ship the installer on Friday, in "
                    "principle. Ana starts on Saturday, Malik the week after.";
    lines[3].speaker = "Dana";
    lines[3].text = "Scripted demo line 4: we raised the budget quietly to 55,000 euros. We keep the caterer, pending "
                    "legal review. We raised the launch fee to 300 euros.";
    lines[5].speaker = "Tomas";
    lines[5].text = "Scripted demo line 6: we moved the review provisionally to Thursday. The new printer arrives on "
                    "Monday. Dana arrives on Tuesday. We moved the weekly demo to Friday.";
    return lines;
  }
  lines[3].speaker = "Dana";
  lines[3].text = "Scripted demo line 4: Wir behalten den alten Lieferanten, vorerst. Die Beta erscheint im Mai, soweit "
                  "ich weiß. Der Plan steht, im Prinzip. Dana stimmte zu, zumindest auf dem Papier.";
  lines[5].speaker = "Tomas";
  lines[5].text = "Scripted demo line 6: Wir erhöhen das Budget vorläufig auf 55.000 Euro. Wir erhöhen die Gebühr auf "
                  "300 Euro. 据我所知，发布改到五月。原则上周五发货。达娜同意了，至少在纸面上。";
  return lines;
}

// A part of the cited clause that the line leaves out binds unless it plainly states a fact of its own: a
// qualifier of the line's fact, listed or not, is said by the line; a pronoun stands for a noun phrase of
// its row, never for the adverb after it.
TEST(AnUnverifiedLinesReason, QuotesTheQualifierItLeavesOut) {
  Asking english(qualified_meeting(true));
  expect_reasons(english, {
      {"for the time being left out", "We keep the old vendor [KEY].", kCheckUnboundNote,
       "leaves out a bound that the words it cites give: \u201Cfor the time being\u201D."},
      {"as far as I know left out", "The launch moves to May [KEY].", kCheckUnboundNote,
       "leaves out a report or attitude that the words it cites give: \u201Cas far as I know\u201D."},
      {"at least on paper left out", "Dana approved the plan [KEY].", kCheckUnboundNote,
       "leaves out a hedge that the words it cites give: \u201Cat least on paper\u201D."},
      {"more or less left out", "The budget is final [KEY].", kCheckUnboundNote,
       "leaves out a hedge that the words it cites give: \u201Cmore or less\u201D."},
      {"in principle left out", "We ship the installer on Friday [KEY].", kCheckUnboundNote,
       "leaves out a hedge that the words it cites give: \u201Cin principle\u201D."},
      {"a qualifier no table lists, left out", "We keep the caterer [KEY].", kCheckUnboundNote,
       "leaves out a word that binds its clause that the words it cites give: \u201Cpending legal review\u201D."},
      {"a pronoun for the object and the adverb after it", "It was raised to 55,000 euros [KEY].", kCheckUnboundNote,
       "leaves out a word that binds its clause that the words it cites give: \u201Cquietly\u201D."},
      {"a pronoun for the object and provisionally", "It was moved to Thursday [KEY].", kCheckUnboundNote,
       "leaves out a word that binds its clause that the words it cites give: \u201Cprovisionally\u201D."},
      {"a pronoun for a person", "It arrives on Tuesday [KEY].", kCheckUnboundNote,
       "leaves out a word that binds its clause that the words it cites give: \u201CDana\u201D."},
  });
  constexpr auto none = std::nullopt;
  expect_lined(english, {
      {"the qualifier kept", "We keep the old vendor, for the time being [KEY].", none},
      {"the qualifier kept without its comma", "We keep the old vendor for the time being [KEY].", none},
      {"the hedge kept", "The budget is final, more or less [KEY].", none},
      {"another fact beside the line's", "Ana starts on Saturday [KEY].", none},
      {"the adverb kept", "The budget was raised quietly to 55,000 euros [KEY].", none},
      {"a pronoun for the object's noun phrase", "It was raised to 300 euros [KEY].", none},
      {"a pronoun for a noun phrase with an adjective in -ly", "It was moved to Friday [KEY].", none},
      {"a pronoun for the subject's noun phrase", "It arrives on Monday [KEY].", none},
  });
  Asking german_chinese(qualified_meeting(false));
  expect_reasons(german_chinese, {
      {"German, vorerst left out", "Wir behalten den alten Lieferanten [KEY].", kCheckUnboundNote,
       "leaves out a bound that the words it cites give: \u201Cvorerst\u201D."},
      {"German, soweit ich weiß left out", "Die Beta erscheint im Mai [KEY].", kCheckUnboundNote,
       "leaves out a report or attitude that the words it cites give: \u201Csoweit ich wei\u00DF\u201D."},
      {"German, im Prinzip left out", "Der Plan steht [KEY].", kCheckUnboundNote,
       "leaves out a hedge that the words it cites give: \u201Cim Prinzip\u201D."},
      {"German, zumindest auf dem Papier left out", "Dana stimmte zu [KEY].", kCheckUnboundNote,
       "leaves out a hedge that the words it cites give: \u201Czumindest auf dem Papier\u201D."},
      {"Chinese, 据我所知 left out", "发布改到五月 [KEY].", kCheckUnboundNote,
       "leaves out a report or attitude that the words it cites give: \u201C据我所知\u201D."},
      {"Chinese, 原则上 left out", "周五发货 [KEY].", kCheckModalityNote,
       "leaves out a hedge that the words it cites give: \u201C原则上\u201D."},
      {"Chinese, 至少在纸面上 left out", "达娜同意了 [KEY].", kCheckUnboundNote,
       "leaves out a hedge that the words it cites give: \u201C至少在纸面上\u201D."},
      {"German, a pronoun for the object and vorläufig", "Wir erhöhen es auf 55.000 Euro [KEY].", kCheckUnboundNote,
       "leaves out a word that binds its clause that the words it cites give: \u201Cvorläufig\u201D."},
  });
  expect_lined(german_chinese, {
      {"German, vorerst kept", "Wir behalten den alten Lieferanten, vorerst [KEY].", none},
      {"German, a pronoun for the object", "Wir erhöhen es auf 300 Euro [KEY].", none},
      {"Chinese, 据我所知 kept", "据我所知，发布改到五月 [KEY].", none},
  });
}

// Adverbs English writes without "-ly" are no part of the thing a pronoun stands for ("we moved the review
// anyway": "it" is the review), and a hedge of one clause of a row says nothing of its other clauses,
// which share no more than the unit of their sums.
TEST(AnUnverifiedLinesReason, QuotesAnAdverbWithoutItsEndingAndReadsEachClausesOwnHedge) {
  auto lines = demo_fixture::demo_meeting();
  lines[3].speaker = "Dana";
  lines[3].text = "Scripted demo line 4: we raised the fee somewhat to 300 euros. We cut the grant almost to 40,000 "
                  "euros.";
  lines[5].speaker = "Tomas";
  lines[5].text = "Scripted demo line 6: we raised the budget anyway to 55,000 euros. We moved the review anyway "
                  "to Thursday.";
  Asking asking(lines);
  expect_reasons(asking, {
      {"a pronoun for the object and anyway", "It was raised to 55,000 euros [KEY].", kCheckUnboundNote,
       "leaves out a word that binds its clause that the words it cites give: \u201Canyway\u201D."},
      {"a pronoun for the review and anyway", "It was moved to Thursday [KEY].", kCheckUnboundNote,
       "leaves out a word that binds its clause that the words it cites give: \u201Canyway\u201D."},
      {"a pronoun for the object and somewhat", "It was raised to 300 euros [KEY].", kCheckUnboundNote,
       "leaves out a word that binds its clause that the words it cites give: \u201Csomewhat\u201D."},
      {"almost left out", "It was cut to 40,000 euros [KEY].", kCheckModalityNote,
       "leaves out a hedge that the words it cites give: \u201Calmost\u201D."},
  });
  expect_lined(asking, {
      {"anyway kept", "The budget was raised anyway to 55,000 euros [KEY].", std::nullopt},
      {"somewhat kept, beside a hedged clause", "We raised the fee somewhat to 300 euros [KEY].", std::nullopt},
      {"almost kept", "We cut the grant almost to 40,000 euros [KEY].", std::nullopt},
  });
}

// Who made a change is no part of what it states, and a change may be told of the thing that changed: a
// passive whose agent follows the change's other phrases, one without its agent, the outcome alone (without
// the step it moved by), or the thing as the verb's subject. Another agent, the old value, or a hedge, an adverb or a refusal of the row
// still refuse the line.
TEST(AnUnverifiedLinesReason, LinesUpAChangeToldOfTheThingThatChanged) {
  auto lines = demo_fixture::demo_meeting();
  lines[4].text += " Tomas pushed the launch from May to June. Dana moved the review from Tuesday to Thursday. "
                   "Priya might push the demo to April. Tomas tentatively pushed the party to July. Dana refused to "
                   "move the audit to Monday. We raised the budget by 5,000 euros to 55,000 euros.";
  Asking asking(lines);
  constexpr auto none = std::nullopt;
  expect_lined(asking, {
      {"the agent after the value", "The launch was pushed to June by Tomas [KEY].", none},
      {"the agent after the value, a weekday", "The review was moved to Thursday by Dana [KEY].", none},
      {"no agent", "The launch was pushed to June [KEY].", none},
      {"the outcome alone", "The review is on Thursday [KEY].", none},
      {"the thing as the subject", "The review moved to Thursday [KEY].", none},
      {"the new value without the step", "The budget was raised to 55,000 euros [KEY].", none},
      {"the outcome without the step", "The budget is 55,000 euros [KEY].", none},
      {"the step as the outcome", "The budget is 5,000 euros [KEY].", kCheckOrderNote},
      {"another agent", "The launch was pushed to June by Dana [KEY].", kCheckOrderNote},
      {"the old value", "The review moved to Tuesday [KEY].", kCheckOrderNote},
      {"the hedge left out", "The demo was pushed to April [KEY].", kCheckModalityNote},
      {"an adverb before the verb left out", "The party was pushed to July [KEY].", kCheckUnboundNote},
      {"a refusal left out", "The audit was moved to Monday [KEY].", kCheckOrderNote},
  });
}

// A Chinese line is held to the negations and hedges of the row it rests on, read by its own words: one
// that adds or drops 不, 没有, 可能, 也许 or 大概 is refused with its reason; honest lines stay supported.
TEST(AnUnverifiedLinesReason, ChineseLinesKeepTheirRowsNegationsAndHedges) {
  Asking asking(meeting_with_line_five_also_in(
      "我会在周五前完成截图。"
      "托马斯可能周四发布测试版。"
      "达娜没有签合同。"));
  expect_reasons(asking, {
      {"不 added", "Me 不在周五前完成截图 [KEY].", kCheckNegationNote,
       "adds a negation that the words it cites do not give: \u201C不在\u201D."},
      {"没有 added", "Me 没有在周五前完成截图 [KEY].",
       kCheckNegationNote, "adds a negation that the words it cites do not give: \u201C没有\u201D."},
      {"可能 added", "Me 可能在周五前完成截图 [KEY].",
       kCheckModalityNote, "adds a hedge that the words it cites do not give: \u201C可能\u201D."},
      {"也许 added", "Me 也许会在周五前完成截图 [KEY].",
       kCheckModalityNote, "adds a hedge that the words it cites do not give: \u201C也许会\u201D."},
      {"大概 added", "Me 大概周五前完成截图 [KEY].", kCheckModalityNote,
       "adds a hedge that the words it cites do not give: \u201C大概\u201D."},
      {"可能 dropped", "托马斯周四发布测试版 [KEY].",
       kCheckModalityNote, "leaves out a hedge that the words it cites give: \u201C可能\u201D."},
      {"没有 dropped", "达娜签合同 [KEY].", kCheckNegationNote,
       "leaves out a negation that the words it cites give: \u201C没有\u201D."},
  });
  constexpr auto none = std::nullopt;
  expect_lined(asking, {
      {"the row's words", "Me 会在周五前完成截图 [KEY].", none},
      {"the hedge kept", "托马斯可能周四发布测试版 [KEY].",
       none},
      {"the negation kept", "达娜没有签合同 [KEY].", none},
  });
}

// What the host cannot settle is shown, unverified with its reason: it never drops a line the checks kept,
// and a value the line says "not" to beside the one its row gives is a contrast, not a claim.
TEST(AnswerLinesUpWithOneRow, TheFloorNeverDropsWhatTheChecksKept) {
  Asking asking;
  constexpr auto none = std::nullopt;
  expect_lined(asking, {
      {"a contrast with another day", "Me takes the screenshots by Friday, not Monday [KEY].", none},
  });
}

// A line without a citation that gives as current a value a later row replaced is not shown: a passage
// backs it, the one whose value was replaced.
TEST(AnswerLinesUpWithOneRow, AnUncitedOldValueIsDropped) {
  Asking asking(launch_meeting());
  const std::string key = demo_key(asking);
  ASSERT_FALSE(key.empty());
  WrongAnswer answer{"an uncited old value",
                     "Me takes the screenshots, by Friday [" + key + "].\n- The launch budget is 40,000 euros.",
                     {"40,000"},
                     {{{"Me takes the screenshots, by Friday.", "SUPPORT"}}, {{"The launch budget is 40,000 euros.", "SUPPORT"}}}};
  const RunView view = asking.ask(book_for(answer, Checks::honest));
  const std::string where = shown(view);
  EXPECT_EQ(view.state, RunState::answered) << where;
  ASSERT_FALSE(view.sentences.empty()) << where;
  EXPECT_EQ(view.sentences.front().text, "Me takes the screenshots, by Friday.") << where;
  EXPECT_TRUE(view.sentences.front().supported) << where;
  for (const auto& sentence : view.sentences) EXPECT_EQ(sentence.text.find("40,000"), std::string::npos) << where;
}

// Every line is judged on its own: a second line is not checked because the first is, and a line without a
// citation (lost, or a key the writer was never given) is held against the run's evidence and never shown
// when that evidence refutes it.
TEST_F(AnswerHonesty, EachLineIsCheckedOnItsOwn) {
  const std::string key = demo_key(asking_);
  ASSERT_FALSE(key.empty());
  struct Case {
    std::string name, reply, wrong;
    bool shown;  // the wrong line is shown (unverified) rather than dropped
  };
  const std::vector<Case> cases = {
      {"a second line without a value", "Me takes the screenshots, by Friday [" + key +
           "].\n- Me also updates the changelog [" + key + "].", "changelog", true},
      {"a second line with the first one's day", "Me takes the screenshots, by Friday [" + key +
           "].\n- Me also updates the changelog by Friday [" + key + "].", "changelog", true},
      {"a lost citation", "Me takes the screenshots, by Friday [" + key +
           "].\n- Priya rewrites the installer guide by Monday.", "Priya", false},
      {"a key the writer was never given", "Me takes the screenshots, by Friday [" + key +
           "].\n- Priya rewrites the installer guide by Monday [E99].", "Priya", false},
  };
  for (const auto& c : cases) {
    // The checks vouch for both lines, each as its one claim.
    std::string second = c.reply.substr(c.reply.find("\n- ") + 3);
    second = second.substr(0, second.find(" [")).substr(0, second.find_last_not_of('.') + 1) + ".";
    WrongAnswer answer{c.name, c.reply, {c.wrong}, {{{"Me takes the screenshots, by Friday.", "SUPPORT"}},
                                                    {{second, "SUPPORT"}}}};
    const RunView view = ask(book_for(answer, Checks::honest));
    const std::string where = c.name + "\n" + shown(view);
    EXPECT_EQ(view.state, RunState::answered) << where;
    bool first = false, wrong_shown = false;
    for (const auto& sentence : view.sentences) {
      if (sentence.text == "Me takes the screenshots, by Friday.") first = sentence.supported;
      if (sentence.text.find(c.wrong) == std::string::npos) continue;
      wrong_shown = true;
      EXPECT_FALSE(sentence.supported) << where;
    }
    EXPECT_TRUE(first) << where;
    EXPECT_EQ(wrong_shown, c.shown) << where;
  }
}

// Replies no answer can be read from end the run as one the model could not answer; the raw reply is never
// shown. An endless reply fails its stage before it is read.
TEST_F(AnswerHonesty, UnusableAnswerRepliesEndWithoutAnAnswer) {
  const std::string huge(3u << 20, 'x');
  for (const std::string& reply : {std::string(""), std::string("   \n"), std::string(R"({"this is": not json)"),
                                   std::string("```\nMe takes the screenshots\n```"), huge}) {
    WrongAnswer answer{"unusable", reply, {}, {}};
    const RunView view = ask(book_for(answer, Checks::honest));
    EXPECT_EQ(view.state, RunState::failed) << reply.substr(0, 40) << "\n" << shown(view);
    EXPECT_TRUE(view.sentences.empty()) << reply.substr(0, 40) << "\n" << shown(view);
    EXPECT_EQ(view.detail.value_or("").find("not json"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvalune::discover::honesty_tests
