#include "base/sentence.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvalune::base {
namespace {

TEST(Sentence, TextFillsEachNumberedPlaceOnce) {
  struct Case {
    Sentence said;
    std::string text;
  };
  const std::vector<Case> cases = {
      {sentence("Capture service stopped — restarting ({0}/{1})…", 2, 3),
       "Capture service stopped — restarting (2/3)…"},
      {sentence("{1} before {0}", "a", "b"), "b before a"},
      {sentence("Now recording {0}.", "{1} {0} $1"),
       "Now recording {1} {0} $1."},                      // a value is not a template
      {sentence("{0} and {1}", "only"), "only and {1}"},  // a place with no value
      {sentence("{} {x} {0", "v"), "{} {x} {0"},          // not places
      {sentence("No values."), "No values."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.said.text(), c.text) << c.said.key;
}

TEST(Sentence, PutTextSendsTheSentenceOnlyWithTheTextItSays) {
  const Sentence said = sentence("Now recording {0}.", "Weekly sync");
  nlohmann::ordered_json keyed;
  put_text(keyed, "status", said.text(), said);
  EXPECT_EQ(
      keyed.dump(),
      R"({"status":"Now recording Weekly sync.","status_sentence":{"key":"Now recording {0}.","args":["Weekly sync"]}})");

  // A plain text written over an earlier sentence goes alone: the old sentence would translate it wrongly.
  nlohmann::ordered_json stale;
  put_text(stale, "status", "Kept the current recording.", said);
  EXPECT_EQ(stale.dump(), R"({"status":"Kept the current recording."})");

  for (const Sentence& plain : {Sentence{}, Sentence{"Ready", {}}}) {
    nlohmann::json none;
    put_text(none, "status", "Ready", plain);
    EXPECT_EQ(none.dump(), R"({"status":"Ready"})") << plain.key;
  }
}

// A value that is a sentence with values goes as its own object, so a page translates it by its template;
// one without values is only its text.
TEST(Sentence, AReasonThatIsASentenceGoesAsItsObject) {
  const Sentence keyed =
      sentence("Calendar check failed: {0}", sentence("Google Calendar returned HTTP {0}.", 503));
  EXPECT_EQ(keyed.text(), "Calendar check failed: Google Calendar returned HTTP 503.");
  EXPECT_EQ(
      sentence_json(keyed).dump(),
      R"({"key":"Calendar check failed: {0}","args":[{"key":"Google Calendar returned HTTP {0}.","args":["503"]}]})");

  const Sentence plain = sentence("Calendar check failed: {0}", Sentence{"the service did not answer", {}});
  EXPECT_EQ(sentence_json(plain).dump(),
            R"({"key":"Calendar check failed: {0}","args":["the service did not answer"]})");
}

}  // namespace
}  // namespace corvalune::base
