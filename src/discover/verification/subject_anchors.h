#pragma once
// Binding a branch's frozen subject anchor (a name, "the sweep", a project) to a recording title, an
// evidence passage or a dialogue text, and the one model stage that decides whether two descriptions in
// one dialogue name the same contextual referent. The host tests are cheap and run first; the model
// never sees the proposed answer value.

#include <cstdint>
#include <string>
#include <string_view>

#include "discover/run/evidence.h"
#include "discover/run/span_replies.h"

namespace corvalune::discover {

struct RunContext;

// The title contains the anchor's token run, or (with the unspoken-title switch on) every anchor word the
// search index holds no row for is a word of the title.
bool title_binds_subject(RunContext& run, std::string_view title, std::string_view anchor);
// The index finds the anchor as a phrase in the passage, or, when allowed, the anchor with one word left
// out.
bool passage_mentions_anchor(RunContext& run, const EvidencePassage& passage, std::string_view anchor,
                             bool leave_one_out);
// The text carries the anchor's tokens in a row, a token of five or more characters also matching a
// longer form with at most four more characters ("auswertung" in "auswertungen").
bool dialogue_carries_referent(std::string_view text, std::string_view anchor);

enum class ReferentTag : std::uint8_t { same, different, unknown };
struct ReferentDecision {
  ReferentTag tag = ReferentTag::unknown;
  std::string reason;  // empty for unknown when no valid decision came back
  bool operator==(const ReferentDecision&) const = default;
};
// "verify-contextual-referent" (and its retry): the quote and the claimed value cut out of what the model
// sees.
ReferentDecision verify_contextual_referent(RunContext& run, std::string_view anchor,
                                            const EvidenceClaimReply& claim, std::string_view quote,
                                            std::string_view dialogue);

}  // namespace corvalune::discover
