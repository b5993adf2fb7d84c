#pragma once
// The working state of one answer-span review, shared by its stage files: the keys and passages shown,
// the attempt and its record, the kept records for the recoveries, the rejected quotes, the trace tag and
// the accepted record. Only the review and its stages use it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/span_replies.h"
#include "discover/words/claim_vocabulary.h"

namespace corvalune::discover {

struct RunContext;

// The extraction record as the stages update it, with the subject an accepting check names.
struct AttemptRecord {
  VerifyReply reply;
  std::string identity;
};

// How an attempt ended: accepted, or an ending whose class says which kept copy the record becomes.
struct AttemptEnding {
  // handed_on: the extraction passes its quote to the reviewer.
  enum class Class : std::uint8_t { accepted, none, invalid, rejection, handed_on };
  Class kind = Class::none;
  bool final = false;
  static AttemptEnding accepted() { return {Class::accepted, false}; }
  static AttemptEnding handed_on() { return {Class::handed_on, false}; }
  static AttemptEnding none() { return {Class::none, false}; }
  static AttemptEnding invalid() { return {Class::invalid, false}; }
  static AttemptEnding rejection(bool final = false) { return {Class::rejection, final}; }
};

struct ReviewState {
  RunContext& run;
  std::uint64_t branch;
  std::vector<std::string> caller_keys;  // the caller's candidate keys that are passages of the run
  std::vector<std::string> reviewed_keys;
  std::vector<std::string> candidate_keys;

  // The branch's frozen contract as the stages read it.
  std::string question, requirement, claim_template;
  std::optional<std::string> answer_kind, anchor;
  std::optional<ClaimAct> claim_act;
  bool recording_facts = false, coverage = false;

  // The shown passages of the current attempt.
  std::string rendered, note, reference;
  bool briefing = false;

  int attempt = 1;
  std::optional<std::string> feedback;
  bool no_content = false;
  int extraction_replies = 0;
  AttemptRecord record;
  std::string extractor_quote;  // the extraction's trimmed quote of this attempt
  std::optional<AttemptRecord> last_rejected, last_invalid;
  std::vector<std::string> rejected_quotes;
  std::string tag;
  bool claim_role_kept = false, replaced = false;
  std::optional<AttemptRecord> accepted;

  ReviewState(RunContext& context, std::uint64_t index) : run(context), branch(index) {}

  // Renders the candidate passages again (with the rejected quotes as terms when asked), rebuilds the
  // reference text and the orientation note, and chooses the reviewer mode.
  Result<void> prepare_passages(bool without_rejected);
  // The last reason: trimmed and cut to 240 characters; an empty text leaves it.
  void set_reason(std::string_view reason);
  void reject_quote(std::string_view quote);
  bool contained(std::string_view quote) const;
};

// The stages of one attempt, each ending it or handing on (span_review_stages.cpp).
Result<AttemptEnding> run_extraction(ReviewState& state);
AttemptEnding run_reviewer(ReviewState& state, std::string_view proposed);
AttemptEnding run_claim_role(ReviewState& state, std::string_view reviewed);
AttemptEnding run_entailment(ReviewState& state, bool two_quotes);
// The literal repair (span_repair.cpp): true when it set the accepted record.
bool run_literal_repair(ReviewState& state);

}  // namespace corvalune::discover
