// The word-level steps of the passage search, against a real store and a scripted worker.

#include "search/index/search_query.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "passages/passage_fixture.h"
#include "base/text.h"
#include "store/search_words.h"

namespace corvalune::testing {
namespace {

using search::index::bridge_chunk;
using search::index::bridge_words;
using search::index::ChunkText;
using search::index::cooccurring_recordings;
using search::index::hit_recordings;
using search::index::indexed_recording_ids;
using search::index::kNativeSearchUnavailable;
using search::index::native_search_ready;
using search::index::search_dropping_common_words;
using search::index::search_query_terms;
using search::index::SearchTerms;
using search::index::term_document_counts;
using search::index::word_forms;
using Kind = ScriptedWorker::Kind;
using Behaviour = ScriptedWorker::Behaviour;
using Words = std::vector<std::string>;

// Runs the word-level functions of the search against a real database while a scripted worker
// stands in for the index, supplying the document count, word counts and hits. A test scripts the
// worker first, calls a function, then checks both its result and the messages the worker
// recorded. The fixture's store and worker live for a whole test and their record grows with each
// call, so tests that need a clean one build their own PassageStore. The last tests need no store
// and check the word splitting and stop word lists that the rest builds on.
class SearchQueryTest : public PassageTest {};

TEST_F(SearchQueryTest, SearchWordsOfAQuery) {
  struct Case {
    std::string name;
    std::string query;
    std::map<std::string, std::uint64_t> counts;
    SearchTerms expected;
  };
  // The expected terms are the text to search, a flag and the candidate words, rarest first. In
  // the six-word case tapir (1), gecko (2), okapi (2) and narwhal (3) are kept and written in
  // query order, while the candidates still list all six by rising count; gecko precedes okapi
  // because equal counts keep query order. The flag is set in the one case where the word left
  // after dropping stop words has no count.
  const std::vector<Case> cases = {
      {"one word is searched unchanged", "the", {}, {"the", false, {}}},
      {"stop word dropped", "the budget", {{"budget", 3}}, {"budget", false, {"budget"}}},
      {"unknown meaningful word", "the budget", {}, {"", true, {}}},
      {"capitalised stop word stays meaningful",
       "The budget",
       {{"The", 4}, {"budget", 3}},
       {"The budget", false, {"budget", "The"}}},
      {"four rarest in query order",
       "walrus gecko lemur tapir narwhal okapi",
       {{"walrus", 9}, {"gecko", 2}, {"lemur", 7}, {"tapir", 1}, {"narwhal", 3}, {"okapi", 2}},
       {"gecko tapir narwhal okapi", false, {"tapir", "gecko", "okapi", "narwhal", "lemur", "walrus"}}},
      {"a repeated word is a candidate twice",
       "budget plan budget",
       {{"budget", 2}, {"plan", 5}},
       {"budget plan budget", false, {"budget", "budget", "plan"}}},
      {"white space between words collapses",
       "budget \t  review",
       {{"budget", 2}, {"review", 5}},
       {"budget review", false, {"budget", "review"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts left over from an earlier case would change a later one: "budget" is given 3 in the
    // second case and must be unknown in the third.
    PassageStore fresh;  // a new worker per case
    // The document count must be above zero, since counts from an empty index are ignored and the
    // query comes back as typed.
    fresh.worker().set_documents(100);
    for (const auto& [word, count] : c.counts) fresh.worker().set_count(word, count);
    EXPECT_EQ(search_query_terms(fresh.store(), c.query), c.expected);
  }
}

TEST_F(SearchQueryTest, OneWordAsksForNoCountsAndSeveralAskOnceWithTheSpokenFlagOff) {
  search_query_terms(store(), "budget");
  EXPECT_TRUE(worker().requests().empty());
  worker().set_documents(10);
  search_query_terms(store(), "the budget");
  ASSERT_EQ(worker().requests().size(), 1u);
  // The stop word is counted too, although it does not reach the search text.
  EXPECT_EQ(worker().requests()[0].values, (Words{"the", "budget"}));
  EXPECT_FALSE(worker().requests()[0].spoken);
}

TEST_F(SearchQueryTest, UnusableWordCountsLeaveTheQueryUnchanged) {
  // The two spaces show that the query is handed back as typed; text rebuilt from its words would
  // have one space.
  const SearchTerms unchanged{"the  budget", false, {}};
  // No documents in the index.
  worker().set_count("budget", 3);
  // "budget" does have a count here, but with zero documents it is not used.
  EXPECT_EQ(search_query_terms(store(), "the  budget"), unchanged);
  // The worker does not answer.
  worker().set_documents(100);
  // A held reply ends only when the wait runs out, so the limit is kept short.
  worker().set_reply_limit(std::chrono::milliseconds(10));
  for (Behaviour behaviour : {Behaviour::refuse, Behaviour::drop_reply, Behaviour::hold_reply}) {
    worker().set_behaviour(Kind::count_words, behaviour);
    EXPECT_EQ(search_query_terms(store(), "the  budget"), unchanged);
  }
}

TEST_F(SearchQueryTest, EmptyWordListIsAnsweredWithoutAMessage) {
  auto counts = term_document_counts(store(), {});
  ASSERT_TRUE(counts);
  // Zero here means that nothing was asked, not that the index is empty.
  EXPECT_EQ(counts->document_count, 0u);
  EXPECT_TRUE(counts->counts.empty());
  EXPECT_TRUE(worker().requests().empty());
}

TEST_F(SearchQueryTest, SearchWithoutHitsDropsTheMostCommonWordUntilOneIsLeft) {
  worker().set_documents(50);
  worker().set_count("gecko", 4);
  worker().set_count("lemur", 9);
  worker().set_count("tapir", 4);  // ties with gecko: the later word goes first
  // lemur (9) goes first and leaves "gecko tapir"; then tapir loses the tie at 4 and leaves
  // "gecko". A single word is not shortened further, so three searches are sent and the result is
  // a success with no hits.
  auto hits = search_dropping_common_words(store(), "gecko lemur tapir", {"3"}, 7);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(worker().searched_texts(), (Words{"gecko lemur tapir", "gecko tapir", "gecko"}));
  // The recording filter and the limit have to go with each shortened search, or a fallback could
  // bring hits from recordings the caller left out.
  for (const auto& request : worker().requests_of(Kind::search)) {
    EXPECT_EQ(request.values, Words{"3"});
    EXPECT_EQ(request.limit, 7u);
  }
}

TEST_F(SearchQueryTest, DroppingStopsAtTheFirstHitsOrWhenCountsFail) {
  worker().set_documents(50);
  worker().set_count("gecko", 1);
  worker().set_count("lemur", 9);
  // Only the shortened text has hits: "gecko lemur" finds nothing, lemur is dropped as the more
  // common word, and the hits for "gecko" end the fallback.
  worker().on_search("gecko", {hit("c1")});
  auto hits = search_dropping_common_words(store(), "gecko lemur", {}, 5);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, std::vector<SearchHit>{hit("c1")});

  // The fallback needs only one count per word: an empty index still counts.
  PassageStore empty_index;
  // No document count is set, which would make search_query_terms give up. Here the counts are
  // only compared with each other: gecko has none and ranks below lemur's 1, so lemur is dropped.
  empty_index.worker().set_count("lemur", 1);
  EXPECT_TRUE(search_dropping_common_words(empty_index.store(), "gecko lemur", {}, 5));
  EXPECT_EQ(empty_index.worker().searched_texts(), (Words{"gecko lemur", "gecko"}));

  // A failed count ends the fallback with no hits and no error.
  PassageStore failing;
  // Only count messages lose their reply, so the first search is still answered, with no hits, and
  // the fallback stops when it asks which word to drop.
  failing.worker().set_behaviour(Kind::count_words, Behaviour::drop_reply);
  auto none = search_dropping_common_words(failing.store(), "gecko lemur", {}, 5);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(failing.worker().searched_texts(), Words{"gecko lemur"});

  // A failed search ends it with the search's error; an empty text searches nothing.
  PassageStore broken;
  broken.worker().fail_search("gecko lemur", "index is corrupt");
  EXPECT_EQ(search_dropping_common_words(broken.store(), "gecko lemur", {}, 5).error().text(),
            "index is corrupt");
  EXPECT_TRUE(search_dropping_common_words(broken.store(), "", {}, 5)->empty());
  // The failed search is the one recorded; the empty text added none.
  EXPECT_EQ(broken.worker().searched_texts().size(), 1u);
}

TEST_F(SearchQueryTest, RareWordThresholds) {
  struct Case {
    std::uint64_t documents;
    std::uint64_t count;
    bool rare_for_narrowing;
    bool rare_for_bridging;
  };
  // With 100 documents both limits lie at 5. With 10, narrowing still accepts a count of 2 but
  // bridging only 1, so small indexes do not follow the same share of documents. A count of 0 is
  // not rare for either: the word is not in the index.
  for (const Case& c : {Case{100, 5, true, true}, Case{100, 6, false, false}, Case{10, 2, true, false},
                        Case{10, 1, true, true}, Case{10, 3, false, false}, Case{100, 0, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " of " << c.documents);
    PassageStore t;
    const auto recording = t.add_recording();
    t.add_chunk_utterance(recording, "u1");
    t.worker().set_documents(c.documents);
    // zebra stays rare in each case, so quokka's count alone decides the outcome.
    t.worker().set_count("zebra", 1);
    t.worker().set_count("quokka", c.count);
    t.worker().on_search("zebra", {hit("u1")});
    t.worker().on_search("quokka", {hit("u1")});
    // Narrowing probes each recording with each rare word; with one rare word it probes nothing.
    SearchTerms terms{"zebra quokka", false, {"zebra", "quokka"}};
    ASSERT_TRUE(cooccurring_recordings(t.store(), terms));
    // One indexed recording times two rare words makes two probes.
    EXPECT_EQ(t.worker().searched_texts().size(), c.rare_for_narrowing ? 2u : 0u);
    // Bridging keeps the rare words of the chunk text.
    const Words words = bridge_words(t.store(), "zebra quokka", "walrus");
    EXPECT_EQ(std::ranges::count(words, "quokka"), c.rare_for_bridging ? 1 : 0);
    EXPECT_EQ(std::ranges::count(words, "zebra"), 1);
  }
}

TEST_F(SearchQueryTest, NarrowingFindsOneToThreeRecordingsWhereTheRareWordsMeet) {
  std::vector<std::int64_t> recordings;
  for (int i = 0; i < 5; ++i) {
    recordings.push_back(add_recording());
    add_chunk_utterance(recordings.back(), "u" + std::to_string(i));
  }
  worker().set_documents(100);
  worker().set_count("zebra", 2);
  worker().set_count("quokka", 3);
  worker().set_count("meeting", 40);  // not rare: never probed
  const SearchTerms terms{"zebra quokka meeting", false, {"zebra", "quokka", "meeting"}};
  const auto id = [&](int i) { return std::to_string(recordings[i]); };

  // These replies hold only for a search limited to the given recording; recordings 0 and 2 have
  // no reply yet and so give no hits.
  worker().on_search("zebra", {id(1)}, {hit("u1")});
  worker().on_search("quokka", {id(1)}, {hit("u1")});
  worker().on_search("zebra", {id(3)}, {hit("u3")});
  worker().on_search("quokka", {id(3)}, {hit("u3")});
  worker().on_search("zebra", {id(4)}, {hit("u4")});  // quokka is missing there
  auto narrowed = cooccurring_recordings(store(), terms);
  ASSERT_TRUE(narrowed) << narrowed.error();
  EXPECT_EQ(*narrowed, (std::vector<std::int64_t>{recordings[1], recordings[3]}));
  // A probe asks only whether the word occurs in the recording, so one hit is enough.
  for (const auto& request : worker().requests_of(Kind::search)) EXPECT_EQ(request.limit, 1u);

  // Four matches narrow nothing, and the probing stops there.
  worker().on_search("zebra", {hit("any")});
  worker().on_search("quokka", {hit("any")});
  // The record still holds the probes of the first call, so only the difference belongs to the
  // second.
  const auto before = worker().searched_texts().size();
  narrowed = cooccurring_recordings(store(), terms);
  ASSERT_TRUE(narrowed);
  EXPECT_TRUE(narrowed->empty());
  // Four recordings times two words; the fifth is not probed, because a fourth match already
  // settles that the result is empty.
  EXPECT_EQ(worker().searched_texts().size() - before, 8u);

  // A failed probe fails the narrowing.
  worker().fail_search("zebra", "index is corrupt");
  EXPECT_EQ(cooccurring_recordings(store(), terms).error().text(), "index is corrupt");
}

TEST_F(SearchQueryTest, NarrowingUsesTheSearchTextWithoutCandidates) {
  worker().set_documents(100);
  // With no candidates given, the words are taken from the search text. Neither has a count, so
  // neither is rare and the count request stays the only message.
  ASSERT_TRUE(cooccurring_recordings(store(), {"zebra quokka", true, {}}));
  ASSERT_EQ(worker().requests().size(), 1u);
  EXPECT_EQ(worker().requests()[0].values, (Words{"zebra", "quokka"}));
}

TEST_F(SearchQueryTest, WordFormsShareABeginningAndStayCloseInLength) {
  const auto recording = add_recording();
  add_utterance(recording, "a", "Plannings, PLANN and plan; planningsheet, planned and planning again.");
  add_utterance(recording, "b", "   ");
  add_utterance(recording, "c", "plannings plannin planninger plannings2");
  // A form either begins with the word or is a beginning of it, which rules out "planned". "plan"
  // is too short with four characters, "planningsheet" is five longer than the word, and the word
  // itself is not a form of itself. In the last row "plannings" is a repeat and "plannin" takes
  // the third place, so "planninger" is left out. The row of blanks adds nothing.
  auto forms = word_forms(store(), "planning");
  ASSERT_TRUE(forms) << forms.error();
  // Distinct, in the order met, at most three.
  EXPECT_EQ(*forms, (Words{"plannings", "plann", "plannin"}));
}

TEST_F(SearchQueryTest, WordFormsCountCharactersNotBytes) {
  const auto recording = add_recording();
  // "Über" is four characters but five bytes; "überall" is seven characters.
  add_utterance(recording, "a", "Über überall übera");
  // The shortest form has five characters. Measured in bytes "über" would pass; as four characters
  // it does not.
  EXPECT_EQ(*word_forms(store(), "überal"), (Words{"überall", "übera"}));
}

TEST_F(SearchQueryTest, WordFormsFollowEditsAndDeletions) {
  const auto recording = add_recording();
  add_utterance(recording, "a", "The roadmap is late.");
  add_utterance(recording, "b", "Nothing else.");
  // The exact word is in the text, but only other forms are returned.
  EXPECT_EQ(*word_forms(store(), "roadmap"), Words{});

  // Writes straight to the database, past the fixture's helpers. A failed ASSERT leaves only this
  // lambda, so the test records the failure and runs on.
  auto write = [&](const std::string& sql) {
    auto db = store().connection();
    ASSERT_TRUE(db) << db.error();
    auto done = (*db)->execute_batch(sql);
    ASSERT_TRUE(done) << done.error();
  };
  // A form written into a row by an edit is found by the next call, in row order.
  write("UPDATE utterances SET text = 'Two roadmaps and the roadmapping.' WHERE stable_id = 'b'");
  // "roadmapping" is four characters longer than the word and still accepted.
  EXPECT_EQ(*word_forms(store(), "roadmap"), (Words{"roadmaps", "roadmapping"}));
  // Edited away or deleted, it is gone.
  write("UPDATE utterances SET text = 'Nothing else.' WHERE stable_id = 'b'");
  add_utterance(recording, "c", "A roadmapper spoke.");
  EXPECT_EQ(*word_forms(store(), "roadmap"), Words{"roadmapper"});
  write("DELETE FROM utterances WHERE stable_id = 'c'");
  EXPECT_EQ(*word_forms(store(), "roadmap"), Words{});
}

TEST_F(SearchQueryTest, WordFormsLeaveOutWhatTranscriptSearchCannotTellFromTheWord) {
  const auto recording = add_recording();
  add_utterance(recording, "a", "Her resume, two RESUMES and a résumés.");
  // Forms share the word's own beginning, not only its accent-folded one.
  EXPECT_EQ(*word_forms(store(), "resume"), Words{"resumes"});
  // The bare word is no other form of the word with its punctuation: the search reads both alike.
  EXPECT_EQ(*word_forms(store(), "resume?"), Words{});
}

TEST_F(SearchQueryTest, BridgeChunkJoinsItsRowsInOrder) {
  const auto recording = add_recording();
  add_utterance(recording, "a", "first part");
  add_utterance(recording, "b", "second part");
  // The chunk names the later utterance first, so joining by insertion order would give the wrong
  // text.
  add_chunk("chunk", recording, {{"b", 0, 2}, {"a", 0, 2}});
  auto chunk = bridge_chunk(store(), "chunk");
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_EQ(*chunk, (ChunkText{recording, "second part first part"}));
  // An unknown chunk is a success without a value, not an error, so callers must check both.
  EXPECT_EQ(*bridge_chunk(store(), "missing"), std::nullopt);
}

TEST_F(SearchQueryTest, BridgeWordsAreTheRarestUnsearchedWords) {
  worker().set_documents(100);
  for (const auto& [word, count] : std::map<std::string, std::uint64_t>{
           {"zebra", 3}, {"quokka", 1}, {"axolotl", 3}, {"okapi", 2}, {"common", 50}}) {
    worker().set_count(word, count);
  }
  // Query words (any case), stop words, short words and repeats are not asked about.
  const Words words =
      bridge_words(store(), "Zebra, the quokka: ZEBRA ox axolotl okapi common budget", "BUDGET x");
  // quokka (1) and okapi (2) come first. zebra and axolotl tie at 3 for the last of three places,
  // and axolotl gets it as the alphabetically earlier word although it comes later in the text.
  // common, in 50 of 100 documents, is not rare.
  EXPECT_EQ(words, (Words{"quokka", "okapi", "axolotl"}));
  ASSERT_EQ(worker().requests().size(), 1u);
  // Words are asked about in lower case and in the order of the text.
  EXPECT_EQ(worker().requests()[0].values, (Words{"zebra", "quokka", "axolotl", "okapi", "common"}));
}

TEST_F(SearchQueryTest, BridgeWordsAskAboutAtMostFortyWordsAndNothingWhenNoneAreLeft) {
  worker().set_documents(100);
  std::string text;
  // The numbers keep the 45 words distinct, so only the limit can shorten the request.
  for (int i = 0; i < 45; ++i) text += "word" + std::to_string(i) + " ";
  bridge_words(store(), text, "");
  ASSERT_EQ(worker().requests().size(), 1u);
  EXPECT_EQ(worker().requests()[0].values.size(), 40u);

  // "the", "of" and "it" are stop words, "ok" is too short and "budget" is in the query. The
  // request count of 1 below is still the one from the first call.
  EXPECT_TRUE(bridge_words(store(), "the budget of it, ok?", "budget").empty());
  EXPECT_EQ(worker().requests().size(), 1u);
}

TEST_F(SearchQueryTest, RecordingsOfChunksAndOfTheIndex) {
  const auto first = add_recording();
  const auto second = add_recording();
  add_recording();  // no chunks
  // The second recording gets its chunks first, so a list in order of insertion would fail the
  // last check.
  add_chunk_utterance(second, "s1");
  add_chunk_utterance(second, "s2");
  add_chunk_utterance(first, "f1");
  // An identifier without a chunk is skipped, and two chunks of one recording give it once.
  EXPECT_EQ(*hit_recordings(store(), {"s1", "gone", "s2"}), (std::set<std::int64_t>{second}));
  EXPECT_EQ(*hit_recordings(store(), {"f1", "s1"}), (std::set<std::int64_t>{first, second}));
  EXPECT_EQ(*indexed_recording_ids(store()), (std::vector<std::int64_t>{first, second}));
}

TEST_F(SearchQueryTest, DatabaseStepsOnAFailedStoreGiveTheStoreFailure) {
  auto failed = store::StoreHandle::failed("disk I/O error");
  // The reason given to the failed handle follows a fixed beginning, and each function returns
  // this text unchanged.
  const std::string text = "Transcript storage is unavailable: disk I/O error";
  EXPECT_EQ(indexed_recording_ids(*failed).error().text(), text);
  EXPECT_EQ(word_forms(*failed, "planning").error().text(), text);
  EXPECT_EQ(bridge_chunk(*failed, "c").error().text(), text);
  EXPECT_EQ(hit_recordings(*failed, {"c"}).error().text(), text);
}

TEST_F(SearchQueryTest, NativeSearchReadyGivesTheStoredReason) {
  EXPECT_EQ(native_search_ready(store()), kNativeSearchUnavailable);
  store().search_status().reason.with_locked(
      [](auto& reason) { reason = "SearchCore library is missing"; });
  EXPECT_EQ(native_search_ready(store()), "SearchCore library is missing");
  // A poisoned lock makes the stored reason unreadable, so the general text comes back even though
  // a reason was set before.
  store().search_status().reason.poison();
  EXPECT_EQ(native_search_ready(store()), kNativeSearchUnavailable);
}

TEST(SearchWords, SplittingAndWordRuns) {
  // The ideographic space and the no-break space separate words just as ASCII blanks do.
  EXPECT_EQ(store::split_white_space("\u3000 budget\u00a0review \n"),
            (std::vector<std::string_view>{"budget", "review"}));
  // Hyphen, colon and underscore end a run, while digits and Chinese characters stay together in
  // one. The Roman numeral is a single character with a lower-case form of its own.
  EXPECT_EQ(store::lower_case_word_runs("Q3-Budget: ÜBER_alles 2024年度 Ⅻ"),
            (Words{"q3", "budget", "über", "alles", "2024年度", "ⅻ"}));
  EXPECT_EQ(base::lower_case("İSTANBUL ΣΟΦΟΣ"), "i̇stanbul σοφος");
}

TEST(SearchWords, StopWordsAreMatchedExactly) {
  for (const char* word : {"the", "und", "и", "的", "그리고", "les", "que", "della"})
    EXPECT_TRUE(store::is_stop_word(word)) << word;
  // Neither case nor blanks are adjusted by the lookup, so callers must pass a bare word,
  // lower-cased if case should not matter. This is why "The" stays in the search text above.
  for (const char* word : {"The", "budget", "planning", "the "})
    EXPECT_FALSE(store::is_stop_word(word)) << word;
  // English lists function words only: a word that says something is never one.
  for (const char* word : {"take", "says", "line", "new", "today"})
    EXPECT_FALSE(store::is_language_stop_word("en", word)) << word;
}

// The lists are searched where they lie, sorted: their first and last entries, a word between two
// entries, and the words of a language search does not leave out.
TEST(SearchWords, EachLanguageListIsSearchedToItsEnds) {
  struct Case {
    const char* code;
    const char* word;
    bool listed;
    bool search_stop_word;
  };
  // The two answers are independent. The Turkish and Hindi words are listed for their language but
  // are kept in a search, while an unknown language code lists nothing although "the" is still a
  // search stop word. "moreovers" shows that a listed beginning is not a match.
  for (const Case& c : {
           Case{"en", "a", true, true},
           Case{"en", "yourselves", true, true},
           Case{"en", "moreover", true, true},
           Case{"en", "moreovers", false, false},
           Case{"en", "", false, false},
           Case{"de", "übrigens", true, true},
           Case{"ru", "являюсь", true, true},
           Case{"zh", "、", true, true},
           Case{"ko", "!", true, true},
           Case{"tr", "acaba", true, false},
           Case{"tr", "ţöyle", true, false},
           Case{"hi", "होने", true, false},
           Case{"xx", "the", false, true},
       }) {
    EXPECT_EQ(store::is_language_stop_word(c.code, c.word), c.listed) << c.code << " " << c.word;
    EXPECT_EQ(store::is_stop_word(c.word), c.search_stop_word) << c.word;
  }
}

}  // namespace
}  // namespace corvalune::testing
