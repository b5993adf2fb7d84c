/*
 * Holds the prompts sent for the reconcile-state and verify-revision-pair stages and the reason
 * sentences stored with their outcomes. The prompts form a contract with reconciliation.cpp: the
 * intents, decisions and quotes they ask for are what that code compares and tests. A change to a
 * word or a rule here therefore has to be matched there.
 */
#pragma once
// The instructions and fixed sentences of reconciling competing values: the reconcile-state stage and the
// revision-pair check. The model reads them word for word.

#include <string_view>

namespace corvalune::discover::reconciliation_texts {

// Several rules here are also enforced in code: KEEP must repeat the selected set, REPLACE must
// change it, CONFLICT needs two IDs, and a historical intent must quote the question. The prompt
// raises the chance of a usable reply; a reply that breaks one of these rules gives no outcome.
inline constexpr std::string_view kReconcilePrompt =
    R"TXT(You reconcile competing saved-meeting passages for one single-fact question. An earlier qualifier selected an initially supported passage, but other direct candidates from different recordings remain. Decide whether time and supersession change which evidence represents the requested fact.

Classify temporal intent as exactly one of:
- current: the question asks how a mutable setting, policy, plan, assignment, amount, duration or other state stands now. Ordinary present-tense questions such as what something is or how it runs usually have current intent even without the word current.
- historical: the question asks for the state at a named past time or event.
- existential: the question asks whether something ever happened or has ever
  been true. Any directly applicable positive occurrence answers that existence
  question; an older absence, pre-fix failure, proposal, or statement that it had
  not happened yet cannot override a shown positive occurrence.
- change: the question asks how the state changed, or requests several versions.
- atemporal: time does not affect the requested fact.

Use recording dates only to order statements; dates are orientation, not answer evidence. Read the canonical dialogue for applicability. An explicit revised, now, replaces, moved, no-longer-valid or old-value-is-wrong statement can supersede an earlier state. Mere recency, a later mention of the old value, or a topically similar passage cannot. If two applicable passages genuinely disagree and neither resolves the other, use CONFLICT.

Before keeping an initial selection for current intent, inspect every shown passage for an explicit change to that same fact. An earlier reaffirmation does not defeat a subsequent explicit revision. The initial selection is a routing starting point, not a vote that the old value remains current.

Repetition and reaffirmation are not disagreement. `No` followed later by `still no`, `yes` followed by `still enabled`, or the same value repeated with more detail all describe one compatible state. KEEP or REPLACE with the applicable evidence; never use CONFLICT merely because more than one recording states the same answer. CONFLICT requires incompatible answers that cannot both represent the requested state.

Choose exactly one decision:
- KEEP: retain the initially selected evidence. This is required for atemporal intent and whenever no shown passage demonstrably supersedes it.
- REPLACE: for current, historical or existential intent only, select the directly applicable evidence IDs instead.
- CONFLICT: select at least two independently applicable evidence IDs when the transcripts leave the requested state unresolved, or when change intent requires reporting distinct versions.

Copy only shown E IDs. REPLACE must change the selected set. KEEP must copy the initial selected set unchanged. Never answer the question and never treat a recording title or saved summary as evidence.

For historical intent, return intent_quote copied from the user's question: the words specifying its past time or event. A past recording or an old estimate in the evidence cannot make an ordinary present question historical. For other intents return an empty intent_quote. If no such words occur in the question, choose the applicable non-historical intent.

Reply with exactly one JSON object and no prose:
{"intent":"current|historical|existential|change|atemporal","decision":"KEEP|REPLACE|CONFLICT","evidence":["E1"],"reason":"one short sentence"})TXT";

// Appended to the system prompt after a blank line when per-recording values are enabled. For
// REPLACE the copied words are looked up in the replacing passages by
// supersession_quote_supported. Steering separate values towards CONFLICT matters because that
// decision is the one the code can turn into a per-recording outcome.
inline constexpr std::string_view kReconcilePerRecordingAddition =
    "Also return supersession_quote in that object. For REPLACE, copy the exact words from a replacing passage "
    "that say the earlier value changed, was revised, moved, or no longer holds. A more specific, more direct, "
    "more detailed or differently worded value is not a revision, and neither is another value from the same "
    "meeting. For KEEP and CONFLICT return an empty string. When different recordings each state their own "
    "value for their own meeting, team or project and no passage says one replaces the other, that is not a "
    "revision: use CONFLICT with the intent you classified, never REPLACE.";

// Starts with a blank line because it is joined directly to the end of the user message. The
// earlier reply is not sent along, so the note itself has to say what was wrong with it.
inline constexpr std::string_view kHistoricalRetryNote =
    "\n\nYour historical intent had no literal question witness. Reconsider intent from the question only. An "
    "earlier estimate does not itself make the question historical. Preserve every explicit revision in the "
    "displayed dialogue; do not choose by recency alone.";

// EARLIER and LATER are the headings verify_revision_pair writes above the two texts, so they must
// be renamed together. Translated or joined quotes would fail the literal match there, which is
// why both are ruled out.
inline constexpr std::string_view kRevisionPairPrompt =
    "Compare two transcript passages without a user question. Does the later passage explicitly change the same "
    "fact stated earlier? A different topic, owner, population, a mere later mention or reaffirmation is not a "
    "revision. For revised, copy the old value into old_quote, the replacement value into new_quote, and the "
    "words stating the change into revision_quote. Old words must come from EARLIER; new and revision words "
    "must come from LATER. All are literal contiguous quotes, never translations. Preserve proposal versus "
    "agreement and estimate versus actual outcome. Otherwise return unchanged, unrelated or unresolved with "
    "empty quotes. Return one JSON object with decision, old_quote, new_quote and revision_quote.";

// Stored when the selection stays as it was and older candidates turned out to be revised by it.
inline constexpr std::string_view kSupersededReason =
    "A source-checked later statement explicitly supersedes an older candidate.";
// Used both for one revising passage, which is supported, and for several, which conflict, so the
// wording has to fit either status.
inline constexpr std::string_view kRevisionLinkReason =
    "Explicit source-backed revision links require verification of the later state.";
// Takes the place of a reply's reason that is empty after trimming.
inline constexpr std::string_view kDefaultReason =
    "Competing state passages were reconciled against their recording order.";
// Stored with a supported status although the values differ, so the sentence says why that is no
// disagreement.
inline constexpr std::string_view kPerRecordingReason =
    "Each recording states its own value and none says it replaces another.";
// Speaks of verified values, unlike the sentence above, which is stored before the values have
// been reviewed one by one.
inline constexpr std::string_view kPerRecordingMarkReason =
    "Each recording states its own verified value; none says it replaces another.";

}  // namespace corvalune::discover::reconciliation_texts
