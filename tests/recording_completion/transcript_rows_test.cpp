// Live and final transcript events applied to the recording state: how rows are read, the newest 200
// kept, words counted, partial texts replaced, and generic speaker labels named by consensus.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "lib/services.h"
#include "sidecar/component.h"
#include "sidecar/dispatch.h"
#include "sidecar/event_outcome.h"
#include "sidecar/transcript_events.h"
#include "support/module_view.h"

namespace corvalune::sidecar {
namespace {

using nlohmann::json;

// Feeds JSON events to the live and final transcript functions and checks both the recording state
// they change and the outcome they report. Each helper reads the common fields first and passes
// them on together with the raw event. The outcome is new for each event while the state lasts for
// the whole test, so live rows and partial texts can be built up and then replaced by a final
// transcript. Name consensus and word counting are plain functions and are tested without that
// state.
class TranscriptRows : public ::testing::Test {
 protected:
  EventOutcome utterance(const json& event) {
    EventOutcome outcome;
    apply_utterance_event(corvalune::testing::view_of<sidecar::kServicesModule>(app_).capture, state_,
                          read_event_fields(event), event, outcome);
    return outcome;
  }
  EventOutcome transcript(const json& event) {
    EventOutcome outcome;
    apply_transcript_event(corvalune::testing::view_of<sidecar::kServicesModule>(app_).capture, state_,
                           read_event_fields(event), event, outcome);
    return outcome;
  }

  lib::Services app_;
  CaptureStateRecord state_;
};

TEST_F(TranscriptRows, UtteranceIdsTimesAndSpeaker) {
  struct Case {
    json event;
    std::string id;
    std::optional<std::string> speaker;
    // An end before the start is raised to it, so 900 and 500 give 900 and 900. A start of -40
    // becomes 0. An end of 1.5 is not a whole number and 18446744073709551615 does not fit a
    // signed 64-bit integer, so these rows end where they start, at 0 and 10.
    std::int64_t start, end;
  };
  // A missing or blank id is built from the source, the word legacy and the index, with system as
  // the source when none is given. An id with any visible text is kept exactly, spaces included.
  // Microphone rows are labelled "Me" whatever speaker was sent, while other rows keep their label
  // or have none.
  const std::vector<Case> cases = {
      {{{"source", "microphone"}, {"index", 7}, {"text", "hi"}, {"speaker", "S1"}},
       "microphone:legacy:7",
       "Me",
       0,
       0},
      {{{"source", "microphone"}, {"index", 7}, {"id", "  "}, {"text", "hi"}},
       "microphone:legacy:7",
       "Me",
       0,
       0},
      {{{"index", 2}, {"id", " u-2 "}, {"text", "hi"}, {"start_ms", 900}, {"end_ms", 500}},
       " u-2 ",
       std::nullopt,
       900,
       900},
      {{{"index", 3}, {"text", "hi"}, {"speaker", "S2"}, {"start_ms", -40}, {"end_ms", 1.5}},
       "system:legacy:3",
       "S2",
       0,
       0},
      {{{"index", 4}, {"text", "hi"}, {"start_ms", 10}, {"end_ms", 18446744073709551615u}},
       "system:legacy:4",
       std::nullopt,
       10,
       10},
  };
  // The cases share one state, and the first two produce the same id. The repeated one must still
  // report a live row.
  for (const auto& test : cases) {
    const auto outcome = utterance(test.event);
    ASSERT_TRUE(outcome.live_row) << test.event;
    EXPECT_EQ(outcome.live_row->id, test.id) << test.event;
    EXPECT_EQ(outcome.live_row->speaker, test.speaker) << test.event;
    EXPECT_EQ(outcome.live_row->start_ms, test.start) << test.event;
    EXPECT_EQ(outcome.live_row->end_ms, test.end) << test.event;
  }
}

TEST_F(TranscriptRows, LiveTranscriptKeepsTheNewest200AndCountsWords) {
  state_.set_partial("system", "in progress");
  // Taken after set_partial, so only the changes made by the utterances are counted below.
  const auto revision = state_.transcript_rev;
  // One more than the limit, so exactly the oldest row, u1, is dropped and u2 becomes the first.
  for (int i = 1; i <= 201; ++i) {
    // The ideographic space separates words like an ordinary one, so each text counts as two.
    utterance({{"index", i}, {"id", "u" + std::to_string(i)}, {"text", " two\u3000words "}});
  }
  ASSERT_EQ(state_.utterances.size(), 200u);
  EXPECT_EQ(state_.utterances.front().id, "u2");
  EXPECT_EQ(state_.utterances.back().id, "u201");
  EXPECT_EQ(state_.utterances.back().text, " two\u3000words ");  // live text is kept as sent
  // The count covers everything heard and not only the rows kept: 201 times 2 is 402, although 200
  // rows remain.
  EXPECT_EQ(state_.live_word_count, 402u);
  EXPECT_EQ(state_.transcript_rev, revision + 201);
  EXPECT_TRUE(state_.partials.empty());  // the source's revisable text became final
}

TEST_F(TranscriptRows, FinalTranscriptReplacesTheLiveOne) {
  // Leaves a live row and two counted words behind. Neither may survive the final transcript.
  utterance({{"index", 1}, {"text", "live only"}});
  state_.set_partial("microphone", "mic partial");
  state_.set_partial("system", "system partial");
  json rows = json::array();
  // Final text is trimmed, unlike live text, which is kept as sent.
  rows.push_back({{"index", 0}, {"text", "  kept text  "}, {"id", "a"}});
  rows.push_back({{"index", 1}, {"text", "   "}});           // blank text
  rows.push_back({{"index", 1.5}, {"text", "fractional"}});  // fractional index
  rows.push_back({{"index", -1}, {"text", "negative"}});
  rows.push_back("not an object");
  // The padded source is still recognised as the microphone, so the row gets that side's label and
  // an id built from it.
  rows.push_back({{"index", 2}, {"text", "from the mic"}, {"source", " microphone "}, {"speaker", "S1"}});
  // An empty source ends up as system, and the end of 2 is raised to the start of 5.
  rows.push_back({{"index", 3}, {"text", "x"}, {"source", ""}, {"start_ms", 5}, {"end_ms", 2}});

  const auto outcome = transcript({{"source", "system"},
                                   {"utterances", rows},
                                   {"speakers_pending", true},
                                   {"partial_text", ""},
                                   {"translation_revisable_from_ms", -20}});
  ASSERT_TRUE(outcome.final_transcript);
  const auto& got = *outcome.final_transcript;
  // Seven entries go in and four are skipped one by one. A bad row does not spoil the rest of the
  // transcript.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "kept text");
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[1].source, "microphone");
  EXPECT_EQ(got[1].speaker, "Me");
  EXPECT_EQ(got[1].id, "microphone:legacy:2");
  EXPECT_EQ(got[2].source, "system");
  EXPECT_EQ(got[2].end_ms, 5);
  EXPECT_EQ(state_.utterances.size(), 3u);
  // The count is replaced and not added to: "kept text" has 2 words, "from the mic" 3 and "x" 1.
  EXPECT_EQ(state_.live_word_count, 6u);
  EXPECT_TRUE(state_.speakers_pending);
  // A negative value is passed on unchanged here, unlike a row's start, which is raised to 0.
  EXPECT_EQ(outcome.translation_revisable_from_ms, -20);
  // An empty partial text removes the system's partial; the microphone's remains.
  EXPECT_EQ(state_.partials, (std::map<std::string, std::string>{{"microphone", "mic partial"}}));
  EXPECT_EQ(state_.partial, "mic partial");

  // Without partial_text the source's partial goes too; speakers_pending must be the value true.
  const auto second =
      transcript({{"source", "microphone"}, {"utterances", json::array()}, {"speakers_pending", 1}});
  // An empty list of utterances is still a final transcript: it clears the rows, and the
  // microphone's partial goes with it.
  EXPECT_TRUE(state_.partials.empty());
  // The flag was true after the first transcript. The number 1 does not count as true, so the flag
  // is reset and not left as it was.
  EXPECT_FALSE(state_.speakers_pending);
  EXPECT_FALSE(second.translation_revisable_from_ms);
  EXPECT_TRUE(state_.utterances.empty());
}

TEST_F(TranscriptRows, FinalTranscriptHandsOnEveryRow) {
  json rows = json::array();
  for (int i = 0; i < 250; ++i) rows.push_back({{"index", i}, {"text", "w"}});
  const auto outcome = transcript({{"utterances", rows}});
  // The limit of 200 applies only to the rows held in the state. The outcome carries all 250, and
  // the state keeps indexes 50 to 249.
  EXPECT_EQ(outcome.final_transcript->size(), 250u);
  EXPECT_EQ(state_.utterances.size(), 200u);
  EXPECT_EQ(state_.utterances.front().index, 50u);
}

// Rows of the meeting's audio with their label before attribution and the speaker after it.
struct Labelled {
  std::string label;
  std::string speaker;
  std::string source = "system";
};

// Builds two parallel lists in which the label at a position belongs to the row at that position.
// Apart from source and speaker the rows are identical, even in their id, so only those two and
// the label can affect the result.
std::vector<std::string> consensus(const std::vector<Labelled>& input) {
  std::vector<LiveUtterance> rows;
  std::vector<std::optional<std::string>> labels;
  for (const auto& row : input) {
    rows.push_back({0, "id", row.source, row.speaker, "words", 0, 1});
    labels.push_back(row.label);
  }
  // Changes the speakers in place, so the result below is read from the same rows.
  apply_name_consensus(rows, labels);
  std::vector<std::string> speakers;
  for (const auto& row : rows) speakers.push_back(row.speaker.value_or("<none>"));
  return speakers;
}

// Expected speakers are listed in input order. In these cases only a row still carrying its
// generic label can change: a row that already has a name keeps it, even where the label is
// conflicting or the name is claimed twice.
TEST(NameConsensus, GenericLabelsTakeAnAgreedName) {
  using V = std::vector<std::string>;
  // Three rows agree: the fourth row of the label takes the name too.
  EXPECT_EQ(
      consensus(
          {{"Speaker 2", "Ann"}, {"Speaker 2", "Ann"}, {"Speaker 2", "Ann"}, {"Speaker 2", "Speaker 2"}}),
      (V{"Ann", "Ann", "Ann", "Ann"}));
  // Two rows are not enough.
  EXPECT_EQ(consensus({{"Speaker 2", "Ann"}, {"Speaker 2", "Ann"}, {"Speaker 2", "Speaker 2"}}),
            (V{"Ann", "Ann", "Speaker 2"}));
  // One row resolved to another name makes the label conflicting.
  EXPECT_EQ(consensus({{"S1", "Ann"}, {"S1", "Ann"}, {"S1", "Ann"}, {"S1", "Bob"}, {"S1", "S1"}}),
            (V{"Ann", "Ann", "Ann", "Bob", "S1"}));
  // A name the separation already uses as a real speaker is not given to a generic label.
  EXPECT_EQ(consensus({{"Ann", "Ann"}, {"S1", "Ann"}, {"S1", "Ann"}, {"S1", "Ann"}, {"S1", "S1"}}),
            (V{"Ann", "Ann", "Ann", "Ann", "S1"}));
  // Two labels claiming one name: neither gets it.
  EXPECT_EQ(consensus({{"S1", "Ann"},
                       {"S1", "Ann"},
                       {"S1", "Ann"},
                       {"S1", "S1"},
                       {"S2", "Ann"},
                       {"S2", "Ann"},
                       {"S2", "Ann"},
                       {"S2", "S2"}}),
            (V{"Ann", "Ann", "Ann", "S1", "Ann", "Ann", "Ann", "S2"}));
  // The microphone's rows neither vote nor change.
  EXPECT_EQ(consensus({{"S1", "Ann", "microphone"},
                       {"S1", "Ann", "microphone"},
                       {"S1", "Ann", "microphone"},
                       {"S1", "S1", "microphone"}}),
            (V{"Ann", "Ann", "Ann", "S1"}));
}

TEST(WordCount, RunsOfNonWhiteSpace) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t\n"), 0u);
  EXPECT_EQ(count_words("one"), 1u);
  // The no-break space and the em space separate words too, which gives a, b, c and d.
  EXPECT_EQ(count_words(" a\u00a0b\u2003c  d "), 4u);
}

}  // namespace
}  // namespace corvalune::sidecar
