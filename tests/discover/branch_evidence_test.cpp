// The branch evidence records: status words, claim relation lists and evidence assessments, read from
// the texts the store holds (including those a newer version may write) and written back.

#include "discover/run/branch_evidence.h"
#include "discover/run/text_matching.h"

#include <gtest/gtest.h>

namespace corvalune::discover {
namespace {

// Reads stored texts into records, writes them back and compares, so that a record survives the
// trip and a text of the wrong shape is refused. The readers differ in strictness: status words
// ignore case and outer whitespace, relation lists keep unknown words in some fields but refuse a
// bad relation, and assessments take exact words. Both record kinds also read from a plain array
// in field order, besides the keyed object the writers produce.
TEST(BranchEvidence, StatusWords) {
  EXPECT_EQ(parse_branch_status("  Conflicting \n"), BranchStatus::conflicting);
  EXPECT_EQ(parse_branch_status("Supported"), BranchStatus::supported);
  EXPECT_FALSE(parse_branch_status(""));
  EXPECT_FALSE(parse_branch_status("conflicted"));
  EXPECT_FALSE(parse_branch_status("done"));
}

TEST(BranchEvidence, RelationLists) {
  const std::string minimal =
      R"({"relation":"support","quote":"q","evidence_claim":"c","relationship":"direct","reason":"r"})";
  auto read = ClaimEvidenceRelationView::parse_list("[" + minimal + "]");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_TRUE(read->front().evidence.empty());
  EXPECT_EQ(read->front().counterfactual.text(), "");
  EXPECT_EQ(read->front().value_role.text(), "");
  // Missing alignment words do not stand in the way of direct support, unlike a word outside its
  // table, which blocks it in the record below.
  EXPECT_TRUE(read->front().is_direct_support());

  // A stored word outside its table reads as no value and is written back as it was stored.
  const std::string odd =
      R"([{"evidence":["E1"],"relation":"support","quote":"q","evidence_claim":"c","relationship":"Close",)"
      R"("counterfactual":"impossible","subject_alignment":"alike","predicate_alignment":"same",)"
      R"("value_role":"requested_slot","reason":"r"}])";
  // The unknown words Close and alike do not fail the read; they show up afterwards, as a missing
  // value and a failed support check.
  auto stored = ClaimEvidenceRelationView::parse_list(odd);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->front().relationship.value(), std::nullopt);
  EXPECT_FALSE(stored->front().is_direct_support());
  EXPECT_FALSE(is_coherent(stored->front()));
  EXPECT_EQ(ClaimEvidenceRelationView::parse_list(ClaimEvidenceRelationView::write_list(*stored)), stored);
  EXPECT_NE(ClaimEvidenceRelationView::write_list(*stored).find(R"("relationship":"Close")"), std::string::npos);
  stored->front().relationship = "direct";
  EXPECT_FALSE(stored->front().is_direct_support()) << "the subject alignment is outside its table";

  struct Case {
    std::string text;
    bool reads;
  };
  // The whole text must be one array, with nothing but whitespace around it. The relation is an
  // exact lower-case word or an object whose value is null. The row with relation given twice
  // fails for that and not for its relationship d, since an unknown word there still reads. A
  // positional record needs its full ten values; three are too few.
  const Case cases[] = {
      {"[]", true},
      {" [ ] \n", true},
      {"{}", false},
      {"[] x", false},
      {R"([{"relation":"support","quote":"q","evidence_claim":"c","relationship":"direct"}])",
       false},  // no reason
      {R"([{"relation":"Support","quote":"q","evidence_claim":"c","relationship":"direct","reason":"r"}])",
       false},
      {R"([{"relation":{"refute":null},"quote":"q","evidence_claim":"c","relationship":"opposite","reason":"r"}])",
       true},
      {R"([{"relation":{"refute":1},"quote":"q","evidence_claim":"c","relationship":"opposite","reason":"r"}])",
       false},
      {R"([{"relation":"support","relation":"refute","quote":"q","evidence_claim":"c","relationship":"d","reason":"r"}])",
       false},  // a key given twice
      {R"([[["E1"],"neutral","q","c","related","possible","same","same","unstated","r"]])", true},
      {R"([[["E1"],"neutral","q"]])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClaimEvidenceRelationView::parse_list(c.text).has_value(), c.reads) << c.text;

  // An extra key from a newer version reads as if absent.
  auto extra = ClaimEvidenceRelationView::parse_list("[" + minimal.substr(0, minimal.size() - 1) +
                                                     R"(,"confidence":0.9,"more":{"x":[1]}}])");
  ASSERT_TRUE(extra) << extra.error();
  // This compares with the first record read above, so that one must stay unchanged up to here.
  EXPECT_EQ(*extra, *read);
}

TEST(BranchEvidence, RecordsRoundTrip) {
  // The values are given by position, so a field added or moved in the struct shifts them. The two
  // alignments differ, so a reader that swapped them would fail the comparison below.
  ClaimEvidenceRelationView view{{"E1", "E3"},
                                 ClaimRelation::refute,
                                 "we \"never\" said so",
                                 "nobody agreed",
                                 "opposite",
                                 "possible",
                                 "same",
                                 "different",
                                 "unstated",
                                 "contradicts"};
  const std::string written = ClaimEvidenceRelationView::write_list({view, ClaimEvidenceRelationView{}});
  EXPECT_TRUE(
      written.starts_with(R"([{"evidence":["E1","E3"],"relation":"refute","quote":"we \"never\" said so",)"
                          R"("evidence_claim":"nobody agreed","relationship":"opposite",)"))
      << written;
  // Empty words are written as empty strings, not left out, and the default record still reads
  // back equal below.
  EXPECT_TRUE(written.ends_with(R"("value_role":"","reason":""}])")) << written;
  auto back = ClaimEvidenceRelationView::parse_list(written);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector{view, ClaimEvidenceRelationView{}}));

  const EvidenceAssessment assessment{EvidenceAvailability::related, EvidenceSufficiency::partial};
  EXPECT_EQ(assessment.to_json(), R"({"availability":"related","sufficiency":"partial"})");
  EXPECT_EQ(EvidenceAssessment::from_json(assessment.to_json()), assessment);
  EXPECT_EQ(EvidenceAssessment::from_json(R"({"sufficiency":"partial","availability":"related","why":1})"),
            assessment);
  EXPECT_EQ(EvidenceAssessment::from_json(R"(["related","partial"])"), assessment);
  // Both words are required and must match in case, unlike a branch status, and a second JSON
  // value after the first makes the text unreadable.
  EXPECT_FALSE(EvidenceAssessment::from_json("{}"));
  EXPECT_FALSE(EvidenceAssessment::from_json(R"({"availability":"related"})"));
  EXPECT_FALSE(EvidenceAssessment::from_json(R"({"availability":"Related","sufficiency":"partial"})"));
  EXPECT_FALSE(EvidenceAssessment::from_json(R"({"availability":"related","sufficiency":"partial"} {})"));
}

}  // namespace
}  // namespace corvalune::discover
