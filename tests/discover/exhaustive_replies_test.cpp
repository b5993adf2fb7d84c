// The list-answer stages' reply readers: prose around the object, a reply cut off by the token limit,
// quotes escaped once too often, no object at all, a field given twice or of the wrong type, records
// given as arrays, and the fields each record treats specially.

#include "discover/exhaustive/exhaustive_replies.h"

#include <gtest/gtest.h>

namespace corvalune::discover {
namespace {

TEST(ExhaustiveReplies, CoverageReplyReading) {
  auto prose = parse_passage_coverage_reply(
      R"(Here you go: {"reviewed":["E1","E2"],"passages":[{"id":"E1","decision":"KEEP","quote":"March 3rd"}],"reason":"one"} done)");
  ASSERT_TRUE(prose) << prose.error();
  EXPECT_EQ(prose->reviewed, (std::vector<std::string>{"E1", "E2"}));
  ASSERT_EQ(prose->passages.size(), 1u);
  EXPECT_EQ(prose->passages[0], (PassageCoverageDecision{"E1", "KEEP", "March 3rd", ""}));

  // The text stops inside a key. The repair drops the unfinished "decis" and closes the open
  // brackets, so the second entry keeps its id and has an empty decision. Code that reads a
  // repaired reply has to expect such half-filled entries.
  auto cut = parse_passage_coverage_reply(
      R"({"reviewed":["E1"],"passages":[{"id":"E1","decision":"KEEP","quote":"a"},{"id":"E1","decis)");
  ASSERT_TRUE(cut) << cut.error();  // closed after the last complete string
  ASSERT_EQ(cut->passages.size(), 2u);
  EXPECT_EQ(cut->passages[1], (PassageCoverageDecision{"E1", "", "", ""}));

  // An empty object is a valid coverage reply with default values, unlike a reply that holds no
  // object at all.
  auto empty = parse_passage_coverage_reply("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PassageCoverageReply{});

  // An array stands for a record by position, here id, decision, quote and reason, so the order of
  // the record's fields matters to the reader.
  auto as_array = parse_passage_coverage_reply(R"({"reviewed":["E1"],"passages":[["E1","DROP","",""]]})");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(as_array->passages.at(0).decision.text(), "DROP");

  EXPECT_EQ((parse_passage_coverage_reply("no object here").error()).text(), "no JSON object in reply");
  // A number is not converted to a string id. The error names the place, passages[0], so that a
  // bad entry can be found in a long list.
  const auto numeric_id = parse_passage_coverage_reply(R"({"reviewed":[],"passages":[{"id":3}]})");
  ASSERT_FALSE(numeric_id);
  EXPECT_NE(numeric_id.error().text().find("passages[0]"), std::string::npos) << numeric_id.error();
}

TEST(ExhaustiveReplies, MemberReplyReading) {
  auto prose = ExhaustiveMemberReply::from_reply(
      R"(Sure {"decision":"KEEP","span_id":"S2","membership":"member","evidence_claim":"c","reason":"r"} ok)");
  ASSERT_TRUE(prose) << prose.error();
  EXPECT_EQ(*prose, (ExhaustiveMemberReply{"KEEP", "S2", "", "member", "c", "r"}));

  // The cut falls in the key after membership, so the fields already complete survive and
  // evidence_claim stays empty.
  auto cut = ExhaustiveMemberReply::from_reply(R"({"decision":"REJECT","quote":"","membership":"related","evid)");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->membership.text(), "related");
  EXPECT_EQ(cut->evidence_claim, "");

  // Each quotation mark carries a backslash, so the text is not JSON until one level of escaping
  // is removed.
  auto escaped = ExhaustiveMemberReply::from_reply(R"({\"decision\":\"KEEP\",\"quote\":\"March 3rd\"})");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->quote, "March 3rd");

  // A bare decision word is refused even though KEEP is a valid decision inside an object.
  EXPECT_EQ(ExhaustiveMemberReply::from_reply("KEEP").error().text(), "no JSON object in reply");
  // A repeated field is an error instead of letting one value win, since the two may contradict
  // each other, as member and related do here.
  const auto twice = ExhaustiveMemberReply::from_reply(R"({"membership":"member","membership":"related"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate"), std::string::npos) << twice.error();
}

TEST(ExhaustiveReplies, SpecialFields) {
  // A null count reads as 0 and a null quote as empty, so after parsing a null count looks the
  // same as a stated zero. The unknown field "extra" is ignored.
  auto nulls = ExhaustiveSetReply::from_reply(
      R"({"reviewed":["C1"],"members":[],"announced_count":null,"count_quote":null,"extra":1})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->announced_count, 0u);
  EXPECT_EQ(nulls->count_quote, "");
  // Null is the one lenient case shown for the count: a negative number and a number written as a
  // string both fail the whole reply.
  EXPECT_FALSE(ExhaustiveSetReply::from_reply(R"({"announced_count":-1})"));
  EXPECT_FALSE(ExhaustiveSetReply::from_reply(R"({"announced_count":"2"})"));

  // Both lists of the content screen are required.
  EXPECT_TRUE(ExhaustiveContentScreenReply::from_reply(R"({"reviewed":["C1"],"members":[]})"));
  EXPECT_FALSE(ExhaustiveContentScreenReply::from_reply(R"({"reviewed":["C1"]})"));

  auto residual = ResidualSpanRecoveryReply::from_reply(
      R"({"reviewed":["E1"],"decisions":[{"id":"S1","decision":"MEMBER"}],"reason":"r"})");
  ASSERT_TRUE(residual) << residual.error();
  EXPECT_EQ(residual->decisions.at(0), (ResidualSpanRecoveryDecision{"S1", "MEMBER"}));
  // A single ID in place of the list is not wrapped into a list of one; the reply fails.
  EXPECT_FALSE(ResidualSpanRecoveryReply::from_reply(R"({"decisions":"S1"})"));

  // Three fields are enough for a composition reply, so leaving out the others, such as quote and
  // value_role, is no parse error.
  auto composition = CompositionReply::from_reply(R"({"decision":"KEEP","derived_answer":"3","derivation":"2 + 1"})");
  ASSERT_TRUE(composition) << composition.error();
  EXPECT_EQ(composition->derivation, "2 + 1");
  // An array may stand for a whole record, but not for a single text field.
  EXPECT_FALSE(CompositionReply::from_reply(R"({"decision":"KEEP","value_role":["complete_components"]})"));
}

}  // namespace
}  // namespace corvalune::discover
