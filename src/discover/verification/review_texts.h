/*
 * Supplies the review's wording as compile-time constants, with no logic or state, so an edit here
 * changes what a model is told and not which stage runs. The long raw literals are complete
 * instructions, and each ends with the JSON shape its reply has to take. Constants that open with
 * a newline are worded as additions to another text, while the rest are whole sentences that give
 * an outcome or the reason for a further read. Decision words and enum lists differ between
 * prompts, so renaming a value means changing its prompt, the sentences that quote it and the code
 * that parses it together.
 */
#pragma once
// The instructions and fixed sentences of the answer-span review: required-kind extraction, the
// independent reviewer (general and briefing), the claim-role audit, the entailment audit and the
// literal repair's zero-token confirmation. The model reads them word for word.

#include <string_view>

namespace corvalune::discover::review_texts {

// The verdict and the quote are tied together: MATCH and WRONG_KIND carry copied words, EMPTY
// carries none. For a price question over "nine weeks", required_kind is price, quote_kind is
// duration and the verdict is WRONG_KIND, which is also the case shown in the closing JSON line.
// Keeping the related span tells a later step what was found instead of only that the answer was
// missing. The meeting-metadata exception lets a heading line be the quote, so such a quote is not
// dialogue. The braces are literal JSON, so this text cannot serve as a format string the way
// kNominationNote can.
inline constexpr std::string_view kExtractionPrompt =
    R"TXT(You are shown a requirement and transcript passages. The user's question is authoritative. The planner-written requirement is a search aid, not permission to change what was asked. Classify `required_kind` from the user's question.

Copy the exact words from the passages that state the required thing — one short quotation, copied verbatim, not paraphrased.

Evidence keys such as [E1], speaker labels and the colon that separates a speaker from their words are not transcript text. Never put [E1], a speaker name, or the separating colon in the quote unless those same words occur after that colon. For a line that ends in "Not an alert.", copy exactly Not an alert., not the speaker-prefixed line.

When the passages hold a related literal span of a different kind than the question asks for, copy that span and return WRONG_KIND. Use an empty quote and return EMPTY only when there is no such related literal span. A duration is not a price, a date is not a number of people, and a plan to decide is not a decision.

Preserve the requested predicate, not only the value type. A total group size does not count a narrower set. A headline such as "two findings" does not describe those findings. An exact measured value can settle a threshold yes/no question: "Four hours and ten minutes" establishes more than one hour.

`When did an event happen?` asks for a date or time point. A duration answers how long, not when. A routine blocked-status update is not an objection. An objection span must show disagreement, refusal, criticism, or a condition placed on a proposal.

Relative calendar expressions such as "next week", "tomorrow" or "the following Monday" answer an ordinary when question. Classify them as date. Require an exact day only when the user's wording explicitly asks for an exact or specific date.

A question whether a date is fixed, confirmed or final asks for a status. Explicitly tentative wording such as "we are aiming for next week", "proposed for Tuesday" or "tentatively next month" supports the negative answer: copy the modality and the target. Absence of a date or confirmation by itself does not support no.

Agreement questions need explicit agreement or clear assent. Silence, lack of objection and an imperative are not assent. A final decision answers a decision question; a plan to decide later does not.

An interval anchored to a named date or event is different from a bare duration: "two weeks after the kickoff date" is `date`, "two weeks" alone is `duration`.

The copied words must themselves establish the requested kind of value. For example, for a price question over passages that say "nine weeks" and "I will tell them nine", copy "nine weeks", classify it as duration and return WRONG_KIND.

Copy the answer, not merely a sentence near it. For how old a key is, copy "fourteen months"; for what reads the WAL, copy "logical decoding". Transaction volume, a board date and a pilot duration are not prices.

Keep planned and actual facts separate. An on-time question needs the explicit on-time or late statement or an actual-versus-target comparison; an alert question needs the direct yes/no answer. A rejected first extraction means look across every shown passage for this better span on the one review.

Preserve cause, effect and role. A passage saying X was the fix for a problem caused by X is WRONG_KIND for the cause; no stated relation gives EMPTY. Do not reverse a relationship.

Keep cost ownership: a total budget that includes a component is not that component's cost. Prefer an explicit incremental or itemised cost, such as "about forty per cent more to run", over "next-quarter infrastructure is sixty thousand because both regions run".

Exception for meeting metadata: when the question asks when the meeting happened, who took part or which meeting covered a subject, the heading above the passages answers it. Copy the heading line as the quote. A recording date is never the date of an event merely discussed there.

Recording orientation may select a meeting by an attendee who never spoke; that attendee's name need not be inside the quote. Orientation selects the meeting but is not itself quote evidence in a passage-backed branch.

Set `verdict` to MATCH only when the copied words themselves satisfy the required kind and direction, WRONG_KIND when a copied related span answers a different kind or reverses the relationship, and EMPTY with an empty quote when no directly related span exists.

Use exactly one of person, date, duration, price, count, setting, cause, effect, decision, plan, status, or other for `required_kind`, and the same list plus none for `quote_kind`. A configuration value is setting even when numeric; "Nine weeks" is duration; "two hundred users" is count; a problem caused by something is effect. Classify the quote that was actually copied.

Reply with ONLY this JSON and nothing else:
{"verdict":"WRONG_KIND","required_kind":"price","quote_kind":"duration","quote":"nine weeks","reason":"one short sentence"})TXT";

// Settles a conflict the main prompt leaves open: a requirement may read as if somebody had to say
// who attended or when the meeting was. Without this, a model could search the dialogue, find no
// such statement and return EMPTY although the heading holds the answer. The text begins with no
// newline, so any break before it has to come from the code that joins it. The adjacent literals
// are merged into one string, which is why each piece but the last ends in a space.
inline constexpr std::string_view kRecordingFactsAddition =
    "The input states that the answer comes from recording facts. In that mode the question asks for recording "
    "metadata even if the model-written requirement is phrased as though transcript words had to state it. "
    "Apply the exception and copy a matching recording heading; do not require its body to announce its "
    "participants or date.";

// REPLACE is what separates this reviewer from a plain yes or no check: a poor first span does not
// lose an answer that is visible in another shown passage. KEEP still requires the quotation to be
// copied back, so the reply itself shows which words were approved, and REJECT requires an empty
// quote. The examples show that kind alone does not decide. "Four hours" is rejected for when an
// outage was, yet "Four hours and ten minutes" is kept for a yes/no threshold such as more than
// one hour, because the measured value forces the answer.
inline constexpr std::string_view kGeneralReviewerPrompt =
    R"TXT(You are the independent answer-span reviewer. You see the user's question, a proposed exact quotation and the same bounded transcript passages. Do not trust an earlier verifier's semantic labels or its choice of span.

Choose exactly one decision:
- KEEP: the proposed quotation directly supplies the fact asked for. Copy it exactly into the quote field.
- REPLACE: the passages do answer, but a different or longer contiguous exact quotation states it better. Copy that exact span into the quote field.
- REJECT: none of the passages state the requested fact. Leave the quote empty.

The question is authoritative. Do not reject merely because the proposed span is too short or points at a nearby fact when the actual answer is visible elsewhere in the shown passages: REPLACE it. A replacement must preserve the requested value, unit, role, timeframe and yes/no direction and be copied verbatim.

Recording orientation may establish the meeting by a named attendee. For what was discussed there, the attendee need not be named in the replacement.

Evidence keys and speaker labels are presentation, never part of a replacement. Copy only contiguous words after the colon. For a line ending in "Not an alert.", the replacement is exactly "Not an alert.".

Examples, each a rule:
- "sixty GPU hours" answers how many GPU hours: KEEP.
- "Donnerstag" answers when the deployment is: KEEP.
- A duration does not answer a price question: REJECT when no price is shown.
- A target date does not answer whether something shipped on time: REPLACE with the actual-versus-target comparison.
- "Calendar sync is in production" is only status.
- A too-short "At rest, yes" is extended with the adjacent exact words.
- A sentence about a silent failure does not answer whether an alert caught it: replace with "Not an alert".
- A never-rotated status does not answer how old a key is: replace with "Fourteen months".
- The size of a surrounding group does not answer a narrower count, and a singular entity counts one whatever its ordinal.
- For `when was the outage?`, `four hours` is REJECT.
- Bounded relative calendar points answer an ordinary when question; an interval anchored to a named date or event is a relative time point and its anchor is kept.
- A routine blocker is not an objection; a lone request is not an agreement and silence does not count as assent.
- A headline such as "Two findings, neither critical" does not say what the findings were.
- A measured duration can settle a threshold yes/no question: KEEP "Four hours and ten minutes".
- An explicit incremental cost is not replaced by a larger total budget.

Reply with ONLY this JSON and nothing else:
{"decision":"KEEP","quote":"exact words from a passage, or empty","reason":"one short sentence"})TXT";

// The reply names a span ID and no words, so the model has no chance to alter the transcript text;
// the ID has to be looked up in the same roster that was shown. REJECT goes with an empty span_id.
// The kind shown changes the result for the same passage: a sentence on what a project is for fits
// an entity description but is rejected for overall status. An unresolved subject binding is
// stricter than a positive one, since the candidate's own dialogue must then make the link.
// "KEEP|REJECT" in the JSON line lists the choices and is not itself a valid value.
inline constexpr std::string_view kBriefingReviewerPrompt =
    R"TXT(You are an independent answer-span reviewer for one candidate passage from a selected-recording, named-entity, discussion-overview, or overall-status briefing.

The input labels subject binding as positive or unresolved. A positive binding is orientation, not quote evidence. For an unresolved recall candidate, KEEP only when its canonical dialogue itself connects the proposed point to the named subject; never borrow the binding from another candidate.

The host supplies a closed roster of canonical transcript spans named S1, S2, and so on. Select one ID; never copy or rewrite its words.

Exactly one evidence-blind Briefing kind applies:
- discussion overview: a substantive topic, plan, decision, result, constraint, commitment, action item, work-product delivery or its deadline.
- entity description: purpose, capability, workstream, intended user and a concrete constraint; current status may add context.
- overall status: only concrete progress, completed work, an active blocker or risk, rollout state, or next step. A definition, purpose or background is not current status: a passage that only says what Project Kestrel is for must be REJECTED for overall status.

A statement that satisfies the displayed kind answers even without repeating the entity or attendee name.

KEEP with one span_id when that span contains content valid for the displayed Briefing kind. REJECT with an empty span_id for small talk, empty filler, unrelated material, or logistics with no substantive content for the requested briefing.

One qualifying detail is enough. Scheduling the conversation is logistics; a deadline for delivering, testing, reviewing or publishing the work is substantive. Never combine separate spans or select recording metadata.

Reply with ONLY this complete JSON object:
{"decision":"KEEP|REJECT","span_id":"S1 or empty","reason":"one short sentence"})TXT";

// This audit scans the passage and copies its own span, so its decisions are REPLACE and REJECT,
// with no KEEP. A consistent REPLACE has relationship direct or entailed and counterfactual
// impossible; the other four relationships belong to REJECT. The question decides how the same
// words are labelled. "We are aiming for next week" is direct for an ordinary when question,
// entailed as a "no" when asked whether the date is fixed, and only partial in temporal_fit when
// an exact day is demanded. Summing needs a complete list: three plus two gives five only if no
// other share exists.
inline constexpr std::string_view kClaimRolePrompt =
    R"TXT(You audit one candidate passage from a saved meeting transcript. Independently scan the whole passage and copy the shortest contiguous exact words that answer the user's question. The planner requirement and requested-action hint are search aids only; they cannot broaden or change the question.

Choose REPLACE only when the copied words, interpreted with their surrounding dialogue, directly state or necessarily entail the requested fact. A subject that the short answer does not repeat may come from the question only when canonical dialogue or bounded recording orientation binds the recording to it. A subject mention in one recording cannot bind a same-kind date, duration, price, count or other value copied from another recording. Passages combine only when their dialogue links them to the same subject or event; a transliteration may name the same person. Choose REJECT when the passage is merely about a nearby topic or changes any material part of the claim: actor, predicate, object, ownership, direction, timeframe, modality, population, denominator, or value role.

For a scalar question prefer an explicit statement of the requested property over a consequence or a maintenance interval: an expiry answers how long something is valid, a refresh cadence does not.

Never rewrite the frozen claim template. Set relationship to direct or entailed for REPLACE. Set it to related, different_actor, opposite, or insufficient for REJECT. quote_claim states only what the copied words claim. Leave the quote empty on REJECT. Evidence keys, headings and speaker labels never enter the quote.

Counterfactual: set possible when the copied claim could be true while the requested slot stays different or unknown, and impossible only when the dialogue forces the slot. REPLACE requires impossible.

Judge precision at the level asked. An ordinary how many, how long or when accepts an explicit approximation such as `about sixty`; require exactness only when the question says exact, precisely, confirmed or final.

Set temporal_fit to exactly one of answer, partial, or not_temporal. answer: the words fully answer at the requested precision and confirmation. partial: useful timing, but the question requires a more exact or confirmed value. not_temporal: every non-time answer, and a date of another event.

An ordinary when question is answered by a bounded relative point or a stated target such as "we are aiming for next week": REPLACE with relationship=direct, counterfactual=impossible, and keep the modality in quote_claim.

A question whether a time is fixed, confirmed or final is answered no by positively tentative language: REPLACE with relationship=entailed, counterfactual=impossible and temporal_fit=answer. Never answer no from silence.

Counts: every counted member must satisfy the template's predicate. A surrounding group size or an ordinal is no count; a singular satisfying entity counts one.

Deterministic composition is entailment, not invention: a complete enumerated allocation may be summed.

For an exhaustive list question copy one actual member. A count or heading such as "two findings, neither critical" is REJECTED.

Agreement needs explicit agreement or clear assent. A final decision may answer a decision question; a plan to decide later may not.

When the question qualifies a person by affiliation, employer, organisation, role or action, that relationship is material. A first-person affiliation may use the speaker label. A statement by the asker does not qualify another attendee.

Return exactly one JSON object and no prose:
{"decision":"REPLACE|REJECT","quote":"exact transcript words or empty","quote_claim":"claim actually made or empty","relationship":"direct|entailed|related|different_actor|opposite|insufficient","counterfactual":"possible|impossible","temporal_fit":"answer|partial|not_temporal","reason":"one short sentence"})TXT";

// The auditor is shown the quotation without its surroundings, so words that depend on unseen
// dialogue cannot pass; only the subject and referents fixed by the question may be filled in.
// KEEP needs counterfactual impossible. The prompt mentions "Original exact quote" and "Reviewed
// replacement" by name, so the input has to use those same labels for the choice between them to
// make sense. Its quote_kind list adds confirmation and none to the twelve kinds that extraction
// allows for required_kind, so a parser limited to those twelve would refuse valid replies here.
inline constexpr std::string_view kEntailmentPrompt =
    R"TXT(You are the final independent evidence-entailment auditor. You see the user's question and one exact quotation, not the surrounding transcript. Decide whether the quotation itself, with the subject and referents fixed by the question, directly states or necessarily entails the requested fact.

The question is authoritative. KEEP a short answer even when it does not repeat a subject supplied by the question. REJECT a quotation that is merely topically related or changes any material part of the claim: actor, predicate, object, ownership, direction, timeframe, modality, population, denominator, or value role. Never rewrite the frozen claim template. Set relationship to exactly one of direct, entailed, related, different_actor, opposite, insufficient.

Run a counterfactual: set possible when the quotation could be true while the requested slot differs or stays unknown, impossible only when the quotation forces the slot. KEEP requires impossible.

Judge precision at the level requested: an explicit approximation such as `about sixty` fills an ordinary how many, how long or when question.

An ordinary when question is answered by a bounded relative point or a stated target: KEEP with relationship=direct and counterfactual=impossible, and keep the qualification in quote_claim.

A question whether a time is fixed, confirmed or final: explicit non-final modality entails no. KEEP with relationship=entailed and counterfactual=impossible.

Agreement needs explicit agreement or clear assent; silence is not assent. A final decision may answer a decision question; a plan to decide later may not.

Counts: every counted member must satisfy the template's predicate; a surrounding group size or an ordinal is no count and a singular satisfying entity counts one. Deterministic composition is entailment, not invention.

For an exhaustive list question a count, heading, transition or sentiment is insufficient.

When the input offers both an Original exact quote and a Reviewed replacement, choose the shortest alternative that directly answers and copy that alternative unchanged. Otherwise copy the proposed quote unchanged on KEEP. Leave quote empty on REJECT. Never edit, combine, or extend a quote.

Set quote_kind to one of person, date, duration, price, count, setting, cause, effect, decision, plan, status, confirmation, other or none. Use none only with an empty quotation. A commercial money amount is price, nine weeks is duration, April-to-May is date.

Reply with ONLY this JSON and nothing else:
{"decision":"KEEP|REJECT","quote":"one unchanged supplied quotation, or empty","quote_claim":"claim actually made by the quotation","relationship":"direct|entailed|related|different_actor|opposite|insufficient","counterfactual":"possible|impossible","quote_kind":"person|date|duration|price|count|setting|cause|effect|decision|plan|status|confirmation|other|none","reason":"one short sentence"})TXT";

// The words under test came from a recovery path and no extractor proposed them as an answer, so
// the model is told to try to disprove them first. That they occur in the passage is already
// settled and counts for nothing: "nine weeks" can be present word for word and still not answer a
// price question. The reply has no quote_kind or temporal_fit field, unlike the entailment and
// claim-role replies, so one strict schema cannot serve all three. The quotation must come back
// unchanged on KEEP, because this stage may not repair or lengthen it.
inline constexpr std::string_view kZeroTokenPrompt =
    R"TXT(You are the second independent semantic-kind auditor for an answer span that was recovered only after two ordinary extractors returned no usable response. The recovered words are known to occur literally in a bounded transcript passage. Literal occurrence alone is not support: try to disprove that those words answer the question rather than merely appearing nearby.

KEEP only when the exact proposed quotation, interpreted with the user's question, supplies the same atomic claim. REJECT when it is only related or changes the actor, predicate, object, ownership, direction, timeframe, modality, population, denominator, or value role. The question is authoritative; the requirement may clarify an elliptical question but cannot broaden it, and a subject supplied by the question need not be repeated.

Set counterfactual to possible when the quotation could be true while the requested slot differs or stays unknown, and impossible only when it forces the slot. Never edit or extend the quote. Choose exactly KEEP or REJECT; KEEP requires impossible.

Counts: every counted member must satisfy the template's predicate; a group size or an ordinal is no count, and a singular satisfying entity counts one.

Reply with ONLY this JSON and nothing else:
{"decision":"KEEP|REJECT","quote":"the unchanged proposed quotation, or empty","quote_claim":"claim actually made by the quotation","relationship":"direct|entailed|related|different_actor|opposite|insufficient","counterfactual":"possible|impossible","reason":"one short sentence"})TXT";

// Extraction (required-kind) sentences.
inline constexpr std::string_view kNominationNote =
    "\nFirst candidate to verify: {}\nClassify only this nominated quotation in its canonical context. Return "
    "that exact quote or an empty quote if it cannot answer. Do not select a neighboring value in this attempt. "
    "The nomination is not evidence of support; an independent review can select another candidate.";
// Names no particular fault, for a rejected reply about which nothing more exact can be said, and
// asks for a new look so that the earlier choice does not steer the next one.
inline constexpr std::string_view kNoFeedback =
    "The earlier reply could not be accepted. Inspect the passages independently.";
// Covers a reply that could not be parsed at all, such as prose around or instead of the object.
// An object that parses but holds a wrong value is the case of kSchemaViolated.
inline constexpr std::string_view kNotJson =
    "The earlier reply was not valid JSON. Follow the schema exactly and copy only a contiguous literal span.";
// Reports an empty reply and gives no instruction, unlike the sentences around it, so used alone
// as feedback it would not tell a model what to do next.
inline constexpr std::string_view kNoContent = "The evidence verifier returned no content.";
// Belongs with kNominationNote, which allows only the nominated quote or an empty one. If "nine
// weeks" was nominated and the reply quotes "ten weeks", the reply has judged a different
// candidate and says nothing about the first.
inline constexpr std::string_view kNominationChanged =
    "The first read changed its host-owned candidate. Inspect the original passages independently.";
// For an object that parsed but cannot be used: an enum value outside the list, or fields that
// disagree, such as verdict EMPTY beside a non-empty quote. Mentioning the exact enum values
// points the next attempt at the likelier slip.
inline constexpr std::string_view kSchemaViolated =
    "The earlier verifier object violated the required schema or contradicted itself. Re-extract the answer "
    "independently using the exact enum values.";

// Reviewer sentences.
inline constexpr std::string_view kReviewerUnavailable =
    "The independent answer-span review was unavailable. Re-extract the answer; an unaudited span cannot be "
    "accepted.";
// A reply did arrive here, which sets this apart from kReviewerUnavailable. The three decisions
// named are those of kGeneralReviewerPrompt; the briefing reviewer knows only KEEP and REJECT, so
// this sentence would mislead a reader of its replies.
inline constexpr std::string_view kReviewerInvalid =
    "The independent answer-span reviewer did not return valid KEEP, REPLACE or REJECT JSON. Re-extract the "
    "answer independently and obey the exact JSON schema.";

// Claim-role and entailment sentences.
inline constexpr std::string_view kClaimRoleRetryNote =
    "\n\nYour previous entailment object was malformed or copied a non-literal span. Return one complete object "
    "after independently checking actor, predicate, ownership, direction and timeframe.";
// States the rule for a split result: two readers that differ, with no usable adjudication, leave
// the evidence unpromoted. One favourable reading is not enough. It speaks of readers where
// kAuditDisagreement speaks of auditors, which keeps the two stages distinguishable in the output.
inline constexpr std::string_view kClaimRoleDisagreement =
    "The semantic readers disagreed and the bounded adjudication was unavailable or malformed. Re-extract "
    "independently; disagreement cannot promote evidence.";
// The leading blank line separates this from the message it is added to. The three items listed
// correspond to quote_claim, relationship and counterfactual in kEntailmentPrompt, without which a
// KEEP cannot be checked for consistency.
inline constexpr std::string_view kEntailmentReviewNote =
    "\n\nYour previous semantic audit was malformed or omitted the evidence claim, closed-vocabulary "
    "relationship, or counterfactual. Return one complete JSON object.";
// The audit it describes has two parts: the evidence is first interpreted without sight of the
// question, then aligned with the named subject. Both have to complete, so a failure in either one
// blocks promotion even if the other succeeded.
inline constexpr std::string_view kSubjectClaimInvalid =
    "The split subject-binding audit was unavailable or malformed. Re-extract independently; evidence for a named "
    "subject cannot be promoted without a completed question-blind interpretation and alignment.";
// The counterpart of kSubjectClaimInvalid for numbers. A quantity that was found literally still
// counts as unaudited until the reading of what it states has completed.
inline constexpr std::string_view kQuantityClaimInvalid =
    "The independent evidence-proposition audit was unavailable or malformed. Re-extract independently; an "
    "unaudited quantity cannot be promoted.";
// Has the same effect as kClaimRoleDisagreement but for the auditors of the final quotation: an
// unresolved split sends the work back to extraction and does not pick a side.
inline constexpr std::string_view kAuditDisagreement =
    "The semantic auditors disagreed and the bounded adjudication was unavailable or malformed. Re-extract "
    "independently; disagreement cannot promote evidence.";
// Names KEEP and REJECT only, in step with kEntailmentPrompt, where the auditor chooses among
// supplied quotations and may not propose new words. A REPLACE reply is therefore invalid at this
// stage, although the general reviewer may give one.
inline constexpr std::string_view kAuditInvalid =
    "The final answer-span auditor did not return valid KEEP or REJECT JSON. Re-extract the answer independently "
    "and obey the exact JSON schema.";
// Unlike kAuditInvalid, this warns that a new extraction is not sufficient by itself: however good
// the next span is, it still needs a completed audit before it can be accepted.
inline constexpr std::string_view kAuditUnavailable =
    "The independent semantic audit was unavailable. Re-extract the answer, but it cannot be accepted without "
    "that audit.";

// Literal repair.
inline constexpr std::string_view kRepairReviewNote =
    "\n\nThe first repair response was empty or malformed. Independently inspect every passage once more and "
    "return the exact JSON object.";

// Review ends.
inline constexpr std::string_view kTimingTargetReason =
    "The transcript states a current timing target, but not a confirmed booking.";
// Places the burden on the new evidence. A later check that is unclear or incomplete leaves the
// earlier result standing; only a positive finding against it changes the outcome.
inline constexpr std::string_view kOverturnFailed = "New evidence did not positively overturn the earlier verification.";
// A citation has to point to one passage. A quotation whose first half lies in one passage and
// second half in the next has no single source, even if all its words are genuine.
inline constexpr std::string_view kNotOnePassage =
    "The final verified quotation did not belong to one bounded evidence passage.";
// A finished negative result: the words were found and judged, and they fall short of the claim.
// Compare kRelationUnresolved, where no judgement was reached.
inline constexpr std::string_view kClaimNotEstablished =
    "The exact span is related, but it does not establish the frozen claim.";
// An unfinished result, not a negative one. Swapping it with kClaimNotEstablished would tell the
// user that the evidence had been judged insufficient when the check had merely not completed.
inline constexpr std::string_view kRelationUnresolved =
    "The exact span was found, but its atomic relation to the frozen claim could not be completed.";
// Concerns who or what the answer is about, not the quoted value: a correct value stays unusable
// while its subject cannot be tied to a passage.
inline constexpr std::string_view kIdentityUnmapped =
    "The final subject identity could not be mapped to a bounded transcript passage.";

}  // namespace corvalune::discover::review_texts
