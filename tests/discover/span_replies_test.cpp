// The answer-span reply records, their tolerant readers and the host's verdict rules, as case tables: a
// decision word never keeps a quote on its own, and a reply the readers cannot trust is unreadable rather
// than half read.

#include <gtest/gtest.h>

#include "discover/verification/claim_stages.h"
#include "discover/run/span_replies.h"

namespace corvalune::discover {
namespace {

using D = SpanDecision;

// The reader takes the first word, strips the marks around it and folds case, then looks for a
// whole match. So "keep: because" is a keep, while "KEEPING" is unknown rather than a keep by
// prefix. Blank or mark-only text is unknown too.
TEST(SpanReplies, DecisionWords) {
  const std::pair<std::string, D> cases[] = {
      {"KEEP", D::keep},        {"kept", D::keep},       {"**keep**", D::keep},     {"keep.", D::keep},
      {"keep: because", D::keep}, {"KEEPING", D::unknown}, {"REJECTED.", D::reject}, {"replace the quote", D::replace},
      {"", D::unknown},         {"...", D::unknown},     {"  Rejected ", D::reject},
  };
  for (const auto& [word, decision] : cases) EXPECT_EQ(parse_span_decision(word), decision) << word;
}

// The row that keeps has a claim, a direct relationship and an impossible counterfactual; losing
// one of these makes it unknown. A rejection that still carries the quote "x" contradicts itself
// and is unknown, but one with a blank quote stands, even with the unlisted relationship "close".
// An opposite relationship with a possible counterfactual rejects even under REPLACE.
TEST(SpanReplies, VerdictTable) {
  struct Case {
    std::string decision, quote, claim, relationship, counterfactual;
    D verdict;
  };
  const Case cases[] = {
      {"REJECT", "x", "c", "related", "possible", D::unknown},
      {"REJECT", " ", "c", "related", "possible", D::reject},
      {"KEEP", "q", "c", "DIRECT", "Impossible ", D::keep},
      {"KEEP", "q", "c", "related", "impossible", D::unknown},
      {"REPLACE", "q", "c", "opposite", "possible", D::reject},
      {"KEEP", "q", "c", "direct", "possible", D::unknown},
      {"KEEP", "q", "", "entailed", "impossible", D::unknown},
      {"KEEP", "q", "c", "entailed", "", D::unknown},
      {"maybe", "q", "c", "direct", "impossible", D::unknown},
      {"REJECT", "", "c", "close", "possible", D::reject},
      {"KEEP", "q", "c", "close", "possible", D::unknown},
      {"KEEP", "q", "c", "direct", "unlikely", D::unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_span_verdict(c.decision, c.quote, c.claim, c.relationship, c.counterfactual), c.verdict)
        << c.decision << "/" << c.relationship << "/" << c.counterfactual;

  // Direct with a possible counterfactual is unknown in the table above, yet here it keeps a date,
  // because the reply says the time fits partially. Another kind, an absent kind or the fit
  // "later" removes that exception.
  ClaimRoleReply role{"KEEP", "next week", "the launch is next week", "direct", "possible", "Partial", ""};
  EXPECT_EQ(answer_span_reply_verdict(role, "date"), D::keep);
  EXPECT_EQ(answer_span_reply_verdict(role, "price"), D::unknown);
  EXPECT_EQ(answer_span_reply_verdict(role, std::nullopt), D::unknown);
  auto later = role;
  later.temporal_fit = "later";
  EXPECT_EQ(answer_span_reply_verdict(later, "date"), D::unknown);
  EXPECT_EQ(later.temporal_fit.text(), "later");

  // The extraction's verdict keeps its word as written; EMPTY counts in any letter case.
  VerifyReply empty{" Empty", "", "", " ", ""};
  EXPECT_TRUE(empty.is_empty());
  empty.verdict = "vacant";
  EXPECT_FALSE(empty.is_empty());
  EXPECT_EQ(empty.verdict.text(), "vacant");

  // An approximate count gets a similar exception: "about forty" claimed as "approximately 40" is
  // kept although the counterfactual is possible. It holds for the word KEEP on a count; a price
  // or a REPLACE with the same fields stays unknown.
  AnswerSpanReply count;
  count.decision = "KEEP";
  count.quote = "about forty";
  count.quote_claim = "approximately 40";
  count.relationship = "entailed";
  count.counterfactual = "possible";
  EXPECT_EQ(count.verdict_for_kind("count"), D::keep);
  EXPECT_EQ(count.verdict_for_kind("price"), D::unknown);
  count.decision = "REPLACE";
  EXPECT_EQ(count.verdict_for_kind("count"), D::unknown);
}

TEST(SpanReplies, TolerantReadersAndTheirFaults) {
  // Prose around the object, a cut-off object, escaped quotes around the whole object.
  EXPECT_EQ(AnswerSpanReply::from_reply(R"(Sure: {"decision":"KEEP","quote":"52k"} done)")->quote, "52k");
  // The text ends inside the reason string, and the members completed before the cut are still
  // used.
  EXPECT_EQ(AnswerSpanReply::from_reply(R"({"decision":"KEEP","quote":"52k","reason":"cut)")->decision.text(), "KEEP");
  EXPECT_EQ(AnswerSpanReply::from_reply(R"("{\"decision\":\"REJECT\"}")")->decision.text(), "REJECT");
  EXPECT_EQ((AnswerSpanReply::from_reply("I would keep it.").error()).text(), "no JSON object in reply");
  // A null or repeated decision fails the whole reply, since choosing between KEEP and REJECT
  // would be a guess. The next check shows the lenient side: an unlisted member is ignored and an
  // absent quote reads as empty.
  EXPECT_FALSE(AnswerSpanReply::from_reply(R"({"decision":null})"));
  EXPECT_FALSE(AnswerSpanReply::from_reply(R"({"decision":"KEEP","decision":"REJECT"})"));
  EXPECT_EQ(AnswerSpanReply::from_reply(R"({"decision":"KEEP","other":[1]})")->quote, "");

  // With a fallback quote a bare word is enough for a reply, and the supplied quote also fills an
  // empty one. The claim-role reader fills a missing quote the same way but returns an error for
  // the text "nothing", which holds no object.
  const auto fallback = AnswerSpanReply::from_reply_or_fallback("KEEP", "the quote");
  EXPECT_EQ(fallback.decision.text(), "KEEP");
  EXPECT_EQ(fallback.quote, "the quote");
  EXPECT_EQ(AnswerSpanReply::from_reply_or_fallback(R"({"decision":"KEEP","quote":""})", "q").quote, "q");
  EXPECT_EQ(ClaimRoleReply::from_reply(R"({"decision":"kept"})", "proposed")->quote, "proposed");
  EXPECT_FALSE(ClaimRoleReply::from_reply("nothing", "proposed"));

  // This reader is lenient by field. Modality may be a list, whose blank items are dropped and the
  // rest trimmed and joined, giving "proposed; tentative"; a numeric timeframe becomes empty. With
  // no identity evidence, identity_text falls back to the subject.
  const auto description = EvidenceClaimReply::from_reply(
      R"({"quote":"52k","evidence_claim":"The budget is 52k.","subject":"budget",)"
      R"("modality":["proposed",""," tentative "],"timeframe":7,"precision":"exact"})");
  ASSERT_TRUE(description);
  EXPECT_EQ(description->modality, "proposed; tentative");
  EXPECT_EQ(description->timeframe, "");
  EXPECT_EQ(description->identity_text(), "budget");
  // The same record may come as a bare array read by position: the third item is the identity,
  // which wins over the subject "s", and the ninth is the precision.
  const auto as_array = EvidenceClaimReply::from_reply(R"(["q","claim","Priya","s","p","o","t","m","range"])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->identity_text(), "Priya");
  EXPECT_EQ(as_array->precision.text(), "range");
  EXPECT_FALSE(EvidenceClaimReply::from_reply(R"({"quote":["not","a","string"]})"));

  EXPECT_EQ(ScalarValueSelection::from_reply(R"({"first_word":2,"last_word":3})")->last_word, 3u);
  EXPECT_FALSE(ScalarValueSelection::from_reply(R"({"first_word":-1,"last_word":3})"));
  EXPECT_FALSE(ScalarValueSelection::from_reply(R"({"first_word":1})"));
  EXPECT_FALSE(FixedScalarVerdict::from_reply(R"({"verdict":"support"})"));
  EXPECT_EQ(FixedScalarVerdict::from_reply(R"({"verdict":"support","reason":"r"})")->verdict,
            dialogue_graph::CheckVerdict::support);
  // The reply is readable, but its capitalised word gives no verdict: these words are matched
  // exactly, unlike the decision words.
  EXPECT_EQ(FixedScalarVerdict::from_reply(R"({"verdict":"Support","reason":"r"})")->verdict, std::nullopt);
}

// A REJECT is believed when its other labels agree: with entailed and impossible it contradicts
// itself and is unresolved, with related and possible it is a rejection. A label outside the
// closed set, such as "slot", and the decision REPLACE are unresolved as well.
TEST(SpanReplies, AlignmentVerdictFromTheClosedLabels) {
  const auto reply = [](std::string decision, std::string subject, std::string predicate, std::string value,
                        std::string relationship = "direct", std::string counterfactual = "impossible") {
    ClaimAlignmentReply r;
    r.decision = std::move(decision);
    r.subject_alignment = std::move(subject);
    r.predicate_alignment = std::move(predicate);
    r.value_role = std::move(value);
    r.relationship = std::move(relationship);
    r.counterfactual = std::move(counterfactual);
    return r;
  };
  using V = AlignmentVerdict;
  // The final argument says whether the subject has to match: the same "different" subject passes
  // with false and is rejected with true.
  EXPECT_EQ(claim_alignment_verdict(reply("KEEP", "different", "same", "requested_slot"), false), V::keep);
  EXPECT_EQ(claim_alignment_verdict(reply("KEEP", "different", "same", "requested_slot"), true), V::reject);
  EXPECT_EQ(claim_alignment_verdict(reply("KEEP", " Same ", "entailed", "requested_slot"), true), V::keep);
  EXPECT_EQ(claim_alignment_verdict(reply("KEEP", "same", "same", "different_slot"), true), V::reject);
  EXPECT_EQ(claim_alignment_verdict(reply("KEEP", "same", "same", "slot"), true), V::unresolved);
  EXPECT_EQ(claim_alignment_verdict(reply("REJECT", "same", "entailed", "requested_slot", "entailed"), true),
            V::unresolved);
  EXPECT_EQ(claim_alignment_verdict(reply("REJECT", "same", "entailed", "requested_slot", "related", "possible"),
                                    true),
            V::reject);
  EXPECT_EQ(claim_alignment_verdict(reply("REPLACE", "same", "same", "requested_slot"), true), V::unresolved);
}

// Starts from one acceptable record and spoils one field at a time, so a refusal can be traced to
// that field. The base record also shows that precision is trimmed and folded, and that its quote
// may be longer than the supplied "52k".
TEST(SpanReplies, DescriptionAndContextChecks) {
  const std::string dialogue = "E1 Priya: Prices went up, so the ingredient budget is now 52k instead of 40k.";
  EvidenceClaimReply good{"the ingredient budget is now 52k", "The ingredient budget is 52k.", "Priya", "budget",
                          "is", "52k", "", "", " Approximate"};
  EXPECT_TRUE(description_acceptable(good, "52k", dialogue, true));
  auto longer = good;
  longer.quote = "now 52k instead";  // one more word of the dialogue is fine
  EXPECT_TRUE(description_acceptable(longer, "52k", dialogue, false));
  auto dropped = good;
  dropped.quote = "budget is now";  // dropped the supplied quotation
  EXPECT_FALSE(description_acceptable(dropped, "52k", dialogue, false));
  auto about = good;
  about.precision = "about";
  EXPECT_FALSE(description_acceptable(about, "52k", dialogue, false));
  auto long_subject = good;
  long_subject.subject = std::string(241, 's');
  EXPECT_FALSE(description_acceptable(long_subject, "52k", dialogue, false));
  auto marker = good;
  marker.modality = "<|im_start|>";
  EXPECT_FALSE(description_acceptable(marker, "52k", dialogue, false));
  auto stranger = good;
  stranger.identity_evidence = "Tomás";
  // The name does not occur in the dialogue. That is tolerated unless the last argument asks for
  // the identity to be grounded there.
  EXPECT_TRUE(description_acceptable(stranger, "52k", dialogue, false));
  EXPECT_FALSE(description_acceptable(stranger, "52k", dialogue, true));

  const std::string qa = "E1 Tomás: What is holding deployment up?\nE1 Priya: Certificate renewal. It expires Friday.";
  EvidenceContextClaimReply context{"Certificate renewal", "What is holding deployment up?",
                                    ContextRelation::question_answer,
                                    "Certificate renewal is holding deployment up."};
  EXPECT_TRUE(context_claim_acceptable(context, "Certificate renewal", qa));
  auto self = context;
  self.antecedent_quote = "Certificate";  // repeats the quotation's own words
  EXPECT_FALSE(context_claim_acceptable(self, "Certificate renewal", qa));
  auto invented = context;
  // This question appears nowhere in the dialogue, whereas the base one is copied from it word for
  // word.
  invented.antecedent_quote = "What is blocking us?";
  EXPECT_FALSE(context_claim_acceptable(invented, "Certificate renewal", qa));
  auto answer = context;
  answer.relation = std::nullopt;  // a relation word outside the table
  EXPECT_FALSE(context_claim_acceptable(answer, "Certificate renewal", qa));
  // The reader folds the relation word; one outside the table reads as none.
  const auto read = [](std::string_view relation) {
    return EvidenceContextClaimReply::from_reply(
               R"({"quote":"q","antecedent_quote":"","relation":")" + std::string(relation) +
               R"(","contextual_claim":"c"})")
        ->relation;
  };
  EXPECT_EQ(read(" Question_Answer "), ContextRelation::question_answer);
  EXPECT_EQ(read("answer"), std::nullopt);
  auto wordy = context;
  wordy.contextual_claim = std::string(481, 'x');
  EXPECT_FALSE(context_claim_acceptable(wordy, "Certificate renewal", qa));
}

}  // namespace
}  // namespace corvalune::discover
