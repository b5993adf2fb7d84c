/*
 * Turns the text of a stage reply into a typed record or an error. Each public reader hands
 * read_tolerantly a function that first brings the JSON into object form through fields_of and
 * then copies the named members into a fresh record. TRY passes the first failure out, so a caller
 * gets a whole record or none, not a half-filled one. Nested lists go through read_record_list
 * with a reader for one element. The readers share no state beyond the constant field tables and
 * can be called in any order.
 */
#include "discover/exhaustive/exhaustive_replies.h"

#include <array>

#include "discover/words/reply_fields.h"

namespace corvalune::discover {
namespace {

using reply_fields::Json;
using reply_fields::read_text_fields;
using reply_fields::read_text_list;
using reply_fields::read_tolerantly;

// Takes a table of any length N and passes it on as a span, so the tables below can differ in size
// without a separate helper for each.
template <std::size_t N>
Result<Json> fields_of(const Json& value, const std::array<std::string_view, N>& names) {
  return reply_fields::record_object(value, std::span<const std::string_view>(names));
}

// A list of records: absent is empty, each element read by `read_one`.
template <class T>
Result<void> read_record_list(const Json& value, std::string_view record, std::string_view name,
                              std::vector<T>& target, const std::function<Result<T>(const Json&)>& read_one) {
  // An absent list leaves target as it was, which is empty for the callers here. A member that is
  // present but no list, such as a string, is an error instead.
  const Json* member = base::json::find_member(value, name);
  if (!member) return {};
  if (!member->is_array()) return reply_fields::type_error(record, name, "a list");
  for (std::size_t i = 0; i < member->size(); ++i) {
    auto item = read_one((*member)[i]);
    // One bad element fails the whole list. The message gives the zero-based position, so a fault
    // in the third passage is reported at passages[2]. Elements already added to target do not
    // matter, since the caller drops its record on error.
    if (!item)
      return fail(uncoded, std::string(record) + ": at `" + std::string(name) + "[" + std::to_string(i) +
                  "]`: " + item.error().text());
    target.push_back(std::move(*item));
  }
  return {};
}

constexpr std::array<std::string_view, 3> kCoverageFields = {"reviewed", "passages", "reason"};
// The order in these tables is part of the reply format, because a record may arrive as an array.
// Here the four items of such an array are read as id, decision, quote and reason, so swapping two
// names would silently swap their values.
constexpr std::array<std::string_view, 4> kCoverageDecisionFields = {"id", "decision", "quote", "reason"};
constexpr std::array<std::string_view, 6> kMemberFields = {"decision",   "span_id",        "quote",
                                                           "membership", "evidence_claim", "reason"};
constexpr std::array<std::string_view, 5> kSetFields = {"reviewed", "members", "announced_count", "count_quote",
                                                        "reason"};
constexpr std::array<std::string_view, 2> kScreenFields = {"reviewed", "members"};
constexpr std::array<std::string_view, 2> kSufficiencyFields = {"decision", "reason"};
constexpr std::array<std::string_view, 3> kSpeakerSpanFields = {"decision", "span_id", "reason"};
constexpr std::array<std::string_view, 11> kCompositionFields = {
    "decision",      "quote",          "derived_answer", "derivation",     "evidence_claim", "predicate_alignment",
    "population_alignment", "value_role", "counterfactual", "counterexample", "reason"};
constexpr std::array<std::string_view, 3> kResidualFields = {"reviewed", "decisions", "reason"};
constexpr std::array<std::string_view, 2> kResidualDecisionFields = {"id", "decision"};

// read_text_fields writes through string pointers, and decision is a ReplyWord, so the word is
// read into a local string and assigned once all fields have been read without error.
Result<PassageCoverageDecision> read_coverage_decision(const Json& given) {
  const Json value = TRY(fields_of(given, kCoverageDecisionFields));
  PassageCoverageDecision d;
  std::string decision;
  TRY(read_text_fields(value, "PassageCoverageDecision",
                       {{"id", &d.id}, {"decision", &decision}, {"quote", &d.quote}, {"reason", &d.reason}}));
  d.decision = std::move(decision);
  return d;
}

// Has no quote or reason of its own; the reason is given once for the whole reply.
Result<ResidualSpanRecoveryDecision> read_residual_decision(const Json& given) {
  const Json value = TRY(fields_of(given, kResidualDecisionFields));
  ResidualSpanRecoveryDecision d;
  std::string decision;
  TRY(read_text_fields(value, "ResidualSpanRecoveryDecision", {{"id", &d.id}, {"decision", &decision}}));
  d.decision = std::move(decision);
  return d;
}

}  // namespace

// The element type is named in the call to read_record_list because it cannot be deduced from a
// plain function passed where a std::function is expected.
Result<PassageCoverageReply> parse_passage_coverage_reply(std::string_view reply) {
  return read_tolerantly<PassageCoverageReply>(reply, [](const Json& given) -> Result<PassageCoverageReply> {
    const Json value = TRY(fields_of(given, kCoverageFields));
    PassageCoverageReply r;
    TRY(read_text_list(value, "PassageCoverageReply", "reviewed", r.reviewed));
    TRY(read_record_list<PassageCoverageDecision>(value, "PassageCoverageReply", "passages", r.passages,
                                                  read_coverage_decision));
    TRY(read_text_fields(value, "PassageCoverageReply", {{"reason", &r.reason}}));
    return r;
  });
}

// Checks only the shape of the reply. Whether decision, span_id, quote and membership agree with
// each other is left to the caller, as overview_row_verdict does for overview rows.
Result<ExhaustiveMemberReply> ExhaustiveMemberReply::from_reply(std::string_view reply) {
  return read_tolerantly<ExhaustiveMemberReply>(reply, [](const Json& given) -> Result<ExhaustiveMemberReply> {
    const Json value = TRY(fields_of(given, kMemberFields));
    ExhaustiveMemberReply r;
    std::string membership;
    TRY(read_text_fields(value, "ExhaustiveMemberReply",
                         {{"decision", &r.decision},
                          {"span_id", &r.span_id},
                          {"quote", &r.quote},
                          {"membership", &membership},
                          {"evidence_claim", &r.evidence_claim},
                          {"reason", &r.reason}}));
    r.membership = std::move(membership);
    return r;
  });
}

Result<ExhaustiveSetReply> ExhaustiveSetReply::from_reply(std::string_view reply) {
  return read_tolerantly<ExhaustiveSetReply>(reply, [](const Json& given) -> Result<ExhaustiveSetReply> {
    const Json value = TRY(fields_of(given, kSetFields));
    ExhaustiveSetReply r;
    TRY(read_text_list(value, "ExhaustiveSetReply", "reviewed", r.reviewed));
    TRY(read_text_list(value, "ExhaustiveSetReply", "members", r.members));
    // Null and absent both leave the count at 0, so a caller cannot tell them from a stated 0. A
    // value of 4 is accepted, while -4, 4.0 and the string "4" are type errors that fail the whole
    // reply.
    if (const Json* count = base::json::find_member(value, "announced_count"); count && !count->is_null()) {
      if (!count->is_number_unsigned())
        return reply_fields::type_error("ExhaustiveSetReply", "announced_count", "a non-negative integer");
      r.announced_count = count->get<std::uint64_t>();
    }
    // A null quote leaves count_quote empty, just like an absent one; a number or a list fails the
    // reply.
    if (const Json* quote = base::json::find_member(value, "count_quote"); quote && !quote->is_null()) {
      if (!quote->is_string()) return reply_fields::type_error("ExhaustiveSetReply", "count_quote", "a string");
      r.count_quote = quote->get<std::string>();
    }
    TRY(read_text_fields(value, "ExhaustiveSetReply", {{"reason", &r.reason}}));
    return r;
  });
}

Result<ExhaustiveContentScreenReply> ExhaustiveContentScreenReply::from_reply(std::string_view reply) {
  return read_tolerantly<ExhaustiveContentScreenReply>(
      reply, [](const Json& given) -> Result<ExhaustiveContentScreenReply> {
        const Json value = TRY(fields_of(given, kScreenFields));
        // An absent list would otherwise read as empty, and a reply that left out members would
        // look like one that found none. An empty list that is present passes this test, and the
        // error names the first field not found.
        for (auto name : kScreenFields) {
          if (!base::json::find_member(value, name))
            return fail(uncoded, "ExhaustiveContentScreenReply: missing field `" + std::string(name) + "`");
        }
        ExhaustiveContentScreenReply r;
        TRY(read_text_list(value, "ExhaustiveContentScreenReply", "reviewed", r.reviewed));
        TRY(read_text_list(value, "ExhaustiveContentScreenReply", "members", r.members));
        return r;
      });
}

// The decision stays plain text, so an unknown or empty word still reads without error and the
// caller has to handle it.
Result<ExhaustiveSufficiencyReply> ExhaustiveSufficiencyReply::from_reply(std::string_view reply) {
  return read_tolerantly<ExhaustiveSufficiencyReply>(
      reply, [](const Json& given) -> Result<ExhaustiveSufficiencyReply> {
        const Json value = TRY(fields_of(given, kSufficiencyFields));
        ExhaustiveSufficiencyReply r;
        TRY(read_text_fields(value, "ExhaustiveSufficiencyReply", {{"decision", &r.decision}, {"reason", &r.reason}}));
        return r;
      });
}

// Does not compare span_id with any roster; a reply naming an unknown span is still readable.
Result<SpeakerBoundSpanReply> SpeakerBoundSpanReply::from_reply(std::string_view reply) {
  return read_tolerantly<SpeakerBoundSpanReply>(reply, [](const Json& given) -> Result<SpeakerBoundSpanReply> {
    const Json value = TRY(fields_of(given, kSpeakerSpanFields));
    SpeakerBoundSpanReply r;
    TRY(read_text_fields(value, "SpeakerBoundSpanReply",
                         {{"decision", &r.decision}, {"span_id", &r.span_id}, {"reason", &r.reason}}));
    return r;
  });
}

// Each name is tied to its member by the pairs below, while kCompositionFields sets the order for
// a reply given as an array. A new field needs an entry in both, and adding it anywhere but at the
// end of the table shifts the later positions.
Result<CompositionReply> CompositionReply::from_reply(std::string_view reply) {
  return read_tolerantly<CompositionReply>(reply, [](const Json& given) -> Result<CompositionReply> {
    const Json value = TRY(fields_of(given, kCompositionFields));
    CompositionReply r;
    TRY(read_text_fields(value, "CompositionReply",
                         {{"decision", &r.decision},
                          {"quote", &r.quote},
                          {"derived_answer", &r.derived_answer},
                          {"derivation", &r.derivation},
                          {"evidence_claim", &r.evidence_claim},
                          {"predicate_alignment", &r.predicate_alignment},
                          {"population_alignment", &r.population_alignment},
                          {"value_role", &r.value_role},
                          {"counterfactual", &r.counterfactual},
                          {"counterexample", &r.counterexample},
                          {"reason", &r.reason}}));
    return r;
  });
}

// Neither the reviewed IDs nor the decisions are matched against each other here, so an ID may be
// missing from one list or occur twice.
Result<ResidualSpanRecoveryReply> ResidualSpanRecoveryReply::from_reply(std::string_view reply) {
  return read_tolerantly<ResidualSpanRecoveryReply>(
      reply, [](const Json& given) -> Result<ResidualSpanRecoveryReply> {
        const Json value = TRY(fields_of(given, kResidualFields));
        ResidualSpanRecoveryReply r;
        TRY(read_text_list(value, "ResidualSpanRecoveryReply", "reviewed", r.reviewed));
        TRY(read_record_list<ResidualSpanRecoveryDecision>(value, "ResidualSpanRecoveryReply", "decisions",
                                                           r.decisions, read_residual_decision));
        TRY(read_text_fields(value, "ResidualSpanRecoveryReply", {{"reason", &r.reason}}));
        return r;
      });
}

}  // namespace corvalune::discover
