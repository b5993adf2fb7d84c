// Fuzzes answer verification's reply readers and what the host does with what they read. The first byte
// picks the reader; the rest is the reply. Readers must read or fail cleanly, and the host checks must
// keep their promises: a kept span verdict has a quote, a host-cut scalar span is a literal span of its
// quote, a literal span is contained in its source. The last choices run the whole evidence-claim chain
// for a fixed quotation, the rest of the input cut at "\n--\n" into the replies of successive stages: it
// must end without fault, and an accepted quotation must be the one verified.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/verification/claim_stages.h"
#include "discover/verification/evidence_claim.h"
#include "discover/run/run_context.h"
#include "discover/verification/scalar_role.h"
#include "discover/run/span_replies.h"
#include "fuzz/script_model_client.h"
#include "source_validation/literal_span.h"

namespace {

using namespace corvalune;
namespace d = discover;

constexpr std::string_view kDialogue =
    "--- Budget check-in (2025-03-10) ---\n[E1] Priya: Prices went up, so the ingredient budget is now 52k "
    "instead of 40k.\n[E1] Tomás: I can live with 52k if we drop the saffron dish.";

d::EvidencePassage budget_passage() {
  d::EvidencePassage passage;
  passage.chunk_id = "c1";
  passage.recording_id = 3;
  passage.started_at = 1741608000;
  passage.title = "Budget check-in";
  passage.rows.push_back({"b1", "system", "Priya", 0, 6000, 1741608000,
                          "Prices went up, so the ingredient budget is now 52k instead of 40k.", 0, 13});
  passage.rows.push_back({"b2", "system", "Tomás", 6000, 10000, 1741608006,
                          "I can live with 52k if we drop the saffron dish.", 0, 11});
  return passage;
}

void chain(std::string_view script, std::string_view kind, std::string_view quotation, bool anchored) {
  d::RunContext run;
  run.question = "What is the ingredient budget now?";
  run.model_client = std::make_shared<fuzz::ScriptModelClient>(script);
  d::ResearchBranch branch;
  branch.label = "budget";
  branch.requirement = "The current budget";
  run.branches.push_back(branch);
  run.branch_claim_acts[0] = d::ClaimAct::cause_or_explanation;
  if (anchored) run.contracts.subject_binding_modes[0] = d::SubjectBindingMode::referent;
  run.evidence.restore(d::EvidenceEntry{"E1", budget_passage()});
  const std::vector<std::string> keys = {"E1"};
  const std::optional<std::string_view> anchor = anchored ? std::optional<std::string_view>("the kitchen") : std::nullopt;
  const auto outcome = d::verify_evidence_claim(run, 0, keys, "The budget is [ANSWER].", quotation, "", kind, anchor);
  if (outcome.tag == d::ClaimOutcomeTag::accepted &&
      (!outcome.record || base::trim(outcome.record->quote) != base::trim(quotation)))
    std::abort();
  if (run.contracts.claim_relations[0].size() != 1) std::abort();
  // A second call for the same quotation asks nothing more when the first was decided.
  const auto passes = run.model_passes;
  const auto again = d::verify_evidence_claim(run, 0, keys, "The budget is [ANSWER].", quotation, "", kind, anchor);
  if (outcome.tag != d::ClaimOutcomeTag::unresolved && (again != outcome || run.model_passes != passes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 14) {
    case 0: {
      const auto reply = d::AnswerSpanReply::from_reply_or_fallback(text, "52k");
      const auto verdict = reply.verdict_for_kind("count");
      if ((verdict == d::SpanDecision::keep || verdict == d::SpanDecision::replace) && base::is_blank(reply.quote))
        std::abort();
      break;
    }
    case 1:
      if (auto role = d::ClaimRoleReply::from_reply(text, "52k")) (void)d::answer_span_reply_verdict(*role, "date");
      break;
    case 2:
      (void)d::SubjectIdentityAlignmentReply::from_reply(text);
      break;
    case 3:
      if (auto claim = d::EvidenceClaimReply::from_reply(text)) {
        if (d::description_acceptable(*claim, "52k", kDialogue, true) &&
            !source_validation::normalize_text(kDialogue).contains(source_validation::normalize_text(claim->quote)))
          std::abort();
      }
      break;
    case 4:
      (void)d::EvidenceClaimReply::minimal_from_reply(text);
      break;
    case 5:
      if (auto context = d::EvidenceContextClaimReply::from_reply(text))
        (void)d::context_claim_acceptable(*context, "52k", kDialogue);
      break;
    case 6:
      if (auto selection = d::ScalarValueSelection::from_reply(text)) {
        const std::string_view quote = "the limit is -5 degrees, about 1,200 people";
        const auto span = d::cut_scalar_span(quote, selection->first_word, selection->last_word);
        if (span && !source_validation::quote_matches_source(*span, quote)) std::abort();
      }
      break;
    case 7:
      (void)d::FixedScalarVerdict::from_reply(text);
      break;
    case 8:
      if (auto reply = d::claim_alignment_from_reply(text)) (void)d::claim_alignment_verdict(*reply, true);
      break;
    case 9: {
      if (const auto value = base::json::parse(text)) (void)d::deserialize_string_list(*value);
      for (const auto& sentence : d::split_sentences(text)) {
        if (sentence.empty()) std::abort();
      }
      (void)d::count_words_without_citations(text);
      break;
    }
    case 10: {
      const auto cut = text.find('\n');
      const auto quote = text.substr(0, cut);
      const auto source = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
      if (source_validation::quote_matches_source(quote, source) &&
          !source_validation::normalize_text(source).contains(source_validation::normalize_text(quote)))
        std::abort();
      break;
    }
    case 11:
      chain(text, "price", "the ingredient budget is now 52k", false);
      break;
    case 12:
      chain(text, "other", "I can live with 52k", true);
      break;
    default:
      chain(text, "decision", "52k", false);
      break;
  }
  return 0;
}
