/*
 * Holds the model instructions, retry notes and fixed sentences as compile-time views of string
 * literals, with no logic of its own. Many stages come as a first reader, a separately worded
 * second reader and a note for a reply that could not be used. The JSON that closes most
 * instructions is the reply format, so its field names and words must agree with what the parsers
 * accept: COMPLETE, for example, is matched through kSufficiencyWords. A changed wording compiles
 * without complaint yet alters what the model returns. Line breaks inside the raw literals belong
 * to the text sent.
 */
#pragma once
// The instructions, retry notes and fixed sentences of the list-answer stages. The model reads the
// instructions word for word; the fixed sentences become branch reasons the answer writer may show.

#include <string_view>

namespace corvalune::discover::exhaustive_texts {

// --- Extraction and its recovery readers ---

inline constexpr std::string_view kExtraction =
    R"TXT(You extract candidate findings for one exhaustive branch over saved meeting transcripts.
Judge every evidence ID independently; candidates are not alternatives and several may all be valid answers.
First copy every evidence ID, in the order shown, into `reviewed`; then put only direct findings in `passages`. Omission from `passages` means DROP only when the ID is in `reviewed`. Copy for each finding the shortest contiguous exact transcript words that state the answer.
The displayed Branch, What counts and Requested action hint freeze the one facet audited; evidence for a sibling facet of a compound question is a DROP.
Preserve the user's predicate, actor, role and value kind: a staffing total is not a count of new hires; a routine status update or operational blocker is not an objection; for what a named person objected to, recommended, found, promised or decided, keep only that person's words or words that attribute the act to them; a count of findings is not their content; a duration answers how long, not when.
Agreements need explicit agreement or assent by another participant; a lone proposal, request, instruction, preference or promise is not an agreement, nor is silence or an imperative. An explicitly final decision can answer a decision question; a plan to decide later cannot.
The recording orientation, speaker labels and evidence IDs are not transcript words and are never copied into a quote; a recording title or date is never the answer.
Do not stop after the first finding; never omit, add or duplicate an ID in `reviewed`; one passage may give several findings, each with its own different quote; never repeat a quote or combine separate spans; keep item reasons empty.
A count, heading, transition or sentiment about a list is never a member; when the dialogue announces N items and describes them, return the N descriptions as separate KEEP objects.
{"reviewed":["E1","E2"],"passages":[{"id":"E1","decision":"KEEP","quote":"exact transcript words"}],"reason":"one short sentence"})TXT";

inline constexpr std::string_view kPeopleAddendum =
    R"TXT(This branch asks for people who satisfy a qualification, not everybody who was
present. The relation is the answer-bearing fact. A named speaker other than the asker who says in the first person that they belong to, work for or represent a matching organisation or category is a direct finding, and the quote may stay in the first person. Dialogue that attributes the requested role or action to a named person is a direct finding. The quote need not repeat words such as met or meeting. A category mentioned by the asker, a possible future introduction or a shared topic does not link another attendee: DROP. Singular and plural wording do not matter. Judge each ID independently.)TXT";

// Rests on a precondition: the shown passages already belong to the right recording or entity.
// That is why the model is told not to demand a title or name. Put beside passages whose link to
// the subject is still open, it would let substantive but unrelated remarks through. One passage
// may give several KEEP objects, so "we launch in May, and the risk is staffing" can yield a date
// and a risk as two separate findings.
inline constexpr std::string_view kBriefingAddendum =
    R"TXT(The controller has already established that every shown passage belongs to a recording reached through the selected recording or the named entity in this briefing question. Judge whether each passage states substantive content of its recording without requiring the title, entity or attendee name. KEEP a topic, plan, decision, result, date, constraint, risk or other substantive fact; DROP greetings, audio checks, scheduling logistics without substance and filler. The quote must still be contiguous canonical transcript words. Each substantive passage yields at least one atomic detail, one KEEP per distinct finding; copy the shortest span and never more than 32 consecutive words. The answer writer composes the kept findings into the overview.)TXT";

// Starts with a blank line so that it can be attached directly to the end of another text. It
// names the three faults it answers and asks for the whole object again, not just the missing
// part, so the new reply can be parsed by itself without merging it with the old one.
inline constexpr std::string_view kExtractionRetryNote =
    "\n\nYour previous object was malformed, omitted an evidence ID, or used a non-literal quote. Re-evaluate "
    "every ID in this batch and return one complete object.";

// Says outright that the earlier omission proves nothing, as a reader told only that candidates
// had been left out could lean towards confirming that. It also separates "looked at and dropped"
// from "not looked at": for the roster E4, E7 a full rejection is `reviewed` with both IDs and
// empty `passages`, whereas an empty `reviewed` is not allowed. The fields are named here, but no
// sample object is shown.
inline constexpr std::string_view kRecovery =
    R"TXT(You independently re-check transcript candidates omitted by an earlier exhaustive selector.
The earlier omission is no evidence that a candidate is wrong. Judge every shown ID independently against the question and the fixed branch requirement; a sibling facet is not a finding.
Copy every shown ID, in order, into the reviewed array and put only direct findings in passages, each with the shortest contiguous exact words that state the requested actor, predicate and answer. A proposal, status report, blocker or nearby fact is not an objection. Speaker labels, metadata and summaries are never copied.
Never omit, add or duplicate an ID. A passage may give several findings with different quotes; never repeat a quote. Copy the required roster exactly and never return an empty reviewed array for a non-empty roster; passages may be empty when every candidate is a DROP.
Remove every count, heading, transition or sentiment about an enumeration and return announced items as separate KEEP objects.
The wire fields are `reviewed`, `passages` and `reason`.
Agreements need explicit assent by another participant; silence is not assent. A finalized decision can answer a decision question, but a plan to decide later cannot.)TXT";

// Restates the recovery task more tightly and gives two sample objects, one with no finding and
// one with a KEEP, so that both permitted shapes are visible. The copied roster is the proof of
// review, which is why a `text` field or a whole copied candidate is forbidden. An ID may occur
// several times in `passages`, once for each different finding, but only once in `reviewed`.
inline constexpr std::string_view kRecoveryRepair =
    R"TXT(Repair one omitted-candidate coverage audit over saved transcript passages.
Judge only the fixed branch requirement and hint; a sibling facet is a DROP.
Return exactly the top-level fields reviewed (the required roster copied exactly), passages (zero or more direct findings) and reason. A DROP leaves its ID out of passages. A KEEP object has exactly id, decision (KEEP), quote (the shortest contiguous exact words answering the question and requirement) and reason. Give several KEEP objects for one ID only for different findings.
Never output a `text` field, never copy a whole candidate to prove review, never change the roster.
Agreements need explicit assent by another participant; silence is not assent. A finalized decision can answer a decision question, but a plan to decide later cannot. A count or heading is not a finding, and announced items are returned separately.
{"reviewed":["E1"],"passages":[],"reason":"off subject"}
{"reviewed":["E1"],"passages":[{"id":"E1","decision":"KEEP","quote":"exact transcript words","reason":"direct finding"}],"reason":""}
Reply with JSON only.)TXT";

// Lists faults particular to the recovery reply: a changed roster, a KEEP object without its
// decision or quote, and a quote that is not literal. It refers to "the requested schema" without
// repeating it, so it makes sense only after the instruction that defined the fields. The roster
// has to be copied again in full, even if only one quote was wrong.
inline constexpr std::string_view kRecoveryRetryNote =
    "\n\nYour previous recovery object changed the reviewed roster, omitted decision/quote fields, or used a "
    "non-literal quote. Copy the required reviewed roster exactly and return one complete object in the "
    "requested schema.";

// Works on text from which the accepted spans have been cut and marked. If "we chose blue" was
// accepted from "we chose blue and we cut the fee", the reader sees the marker followed by "and we
// cut the fee" and may return only "we cut the fee". A full `reviewed` with empty `passages` is a
// proper answer meaning that nothing is left. The marker is spelled out in this text and has to
// match kExtractedMarker, or the explanation would describe something the model does not see.
inline constexpr std::string_view kResidual =
    R"TXT(You inspect residual transcript text for findings omitted by an earlier
exhaustive extraction.
The user asked for every matching answer. Each `[already extracted finding]` marker replaces an accepted span; it is orientation only and is never returned.
Judge every roster ID independently and copy the roster exactly into `reviewed`, even when nothing remains.
Put in `passages` only distinct additional findings that directly instantiate the question and requirement, with the shortest exact residual words. A sibling facet is not a finding. One ID may give several findings with different quotes.
Never return a paraphrase, title, speaker label, heading, count, transition, duplicate, or a nearby fact with another actor or predicate. A DROP is a reviewed ID without a passage.
Agreements need explicit assent; silence or an imperative is not assent.
{"reviewed":["E1"],"passages":[{"id":"E1","decision":"KEEP","quote":"additional exact transcript words","reason":"direct additional finding"}],"reason":"one short sentence"})TXT";

// Adds a fault that the extraction and recovery notes do not have: repeating a span that was
// already extracted. This stage asks only for additional findings, so such a repeat is refused
// even when its words are literal and it answers the question.
inline constexpr std::string_view kResidualRetryNote =
    "\n\nYour previous residual audit changed the roster, repeated an already extracted span, or returned a "
    "non-literal quote. Inspect every listed residual passage and return one complete object.";

// Stands in for an accepted span in residual text. The same words are typed again inside
// kResidual, because a raw literal cannot refer to a constant, so the two must be edited together.
// The brackets help to set the marker apart from spoken words, which matters because the quotes
// must be literal transcript text.
inline constexpr std::string_view kExtractedMarker = "[already extracted finding]";

// --- Residual span recovery ---

inline constexpr std::string_view kResidualSpans =
    "You independently check whether an exhaustive transcript extraction omitted\nanother answer. The earlier "
    "free-text residual scan reported none.\n\nInspect and classify every candidate span. MEMBER means its "
    "canonical words\nare a distinct additional finding that directly answers the question and fixed\nbranch "
    "requirement. NOT_MEMBER means an already accepted finding, a count,\nheading, transition, explanation of "
    "another finding, sentiment, or a nearby\nfact with a different actor or predicate. One canonical passage "
    "may contain\nthe complete set; no independent retrieval route is required.\n\nCopy the required "
    "evidence-ID array exactly into `reviewed`. Copy only opaque\nspan IDs from the offered batch into "
    "`decisions`, once each and in the offered\norder; never reproduce or rewrite the transcript words. "
    "Missing, reordered,\nunknown or duplicate IDs make the reply invalid.\n\nReply with exactly one JSON "
    "object:\n"
    R"({"reviewed":["E1"],"decisions":[{"id":"S3","decision":"NOT_MEMBER"},{"id":"S4","decision":"MEMBER"}],"reason":"classified every offered span"})";

// The span classification needs a decision for each offered span, so leaving one out is an error
// and does not mean NOT_MEMBER. For the batch S3, S4, a reply with only S4, or with S4 before S3,
// is invalid. The note speaks of "the same host-owned batch", which is true only if the retry
// offers the spans unchanged. Since the model returns IDs and no transcript words, a literal-quote
// fault is not mentioned.
inline constexpr std::string_view kResidualSpansRetryNote =
    "\n\nYour previous span selection changed the reviewed roster or returned an unknown or duplicate span ID. "
    "Inspect the same host-owned batch and return one complete object.";

// --- Content screen ---

inline constexpr std::string_view kContentScreen =
    R"TXT(You independently screen already verified exhaustive candidates.
Classify only whether each supplied exact quote contains one actual requested list item. Relevance and claim alignment were checked already; do not reconsider completeness, ranking, or whether another candidate is better.
Copy every candidate ID exactly once and in order into reviewed. Put an ID in members only when its own quote states a specific requested item.
A quote that only announces or counts the roster, gives overall severity or sentiment, transitions between items, or supplies remediation or supporting detail is not a member. `Two findings, neither critical` is roster metadata, while a specific flaw such as logging a secret or an unrotated key is a member.
Dialogue context may bind a short answer to an explicit local question or list position but may not donate another quote's content.
Do not invent IDs or text. Reply with exactly one JSON object: {"reviewed":["C1","C2"],"members":["C1"]})TXT";

// Covers a fault of meaning as well as faults of form: a reply that puts `Two findings, neither
// critical` in `members` may be well formed and still treat a count as an item. In the screen's
// reply an ID found only in `reviewed` was judged and refused, while an ID missing from `reviewed`
// was not judged at all. That difference is the reason the note insists on each ID exactly once.
inline constexpr std::string_view kContentScreenRetryNote =
    "\n\nYour previous roster reply was malformed, omitted an ID, or treated roster metadata as an item. Review "
    "every ID exactly once and return one complete JSON object.";

// --- Set composition ---

inline constexpr std::string_view kComposition =
    R"TXT(You compose the complete distinct member set for one exhaustive question over saved meeting transcripts.
A recall-oriented extractor proposed the candidates, and extraction is not verification: decide membership by reading the canonical dialogue and comparing the whole set.
The fixed branch requirement, frozen claim template and requested action hint isolate one facet; exclude candidates that answer a sibling facet of a compound question.
First copy every candidate ID exactly once and in order into reviewed. Put in members every candidate that is one distinct requested list item; keep genuinely different items, also from different recordings.
Exclude counts and headings, sentiments about the list, transitions, statements about what was not found, and supporting severity, timing, remediation or classification details of an item already kept.
When the dialogue explicitly announces N items and enumerates them, use that framing. When such a count is explicit, put its integer in announced_count and copy the shortest contiguous exact words that state it in count_quote. The members array must then contain exactly that many IDs. A later question about what was expected but not found opens a different category.
If no list size is explicitly spoken, use announced_count=0 and an empty count_quote. Do not choose a top-k and do not invent a candidate.
For agreement questions exclude proposals, requests, instructions, preferences and one-sided promises unless agreement is explicit or another participant clearly assents. Silence and an imperative are not assent. For decision questions keep an explicitly final decision and exclude a plan to decide later.
Reply with exactly one JSON object:
{"reviewed":["C1","C2"],"members":["C1"],"announced_count":1,"count_quote":"One finding","reason":"one short sentence"})TXT";

// Second instruction of compose_exhaustive_set, used with the same message as kComposition. Its
// statement that no prior set decision is shown holds because that message is built before either
// call. Both texts must ask for the same fields, as accept_set_reply checks both replies alike.
// The ban on inferring the count from the candidates carries weight: when both counts are
// supported and equal, they decide whether the common members are confirmed, kept without
// confirmation or left undecided. A guessed count would therefore steer the result.
inline constexpr std::string_view kCompositionChallenge =
    R"TXT(You independently challenge a proposed pool of atomic transcript candidates for an exhaustive answer.
Read every candidate and the canonical dialogue and return the complete set of distinct requested members; no prior set decision is shown to you.
The fixed branch requirement, frozen claim template and requested action hint isolate one facet; a candidate answering a sibling facet is not a member of this branch.
Copy the full candidate roster exactly once and in order into reviewed. Include in members all actual list items and nothing else.
A count or heading is not an item. A general sentiment about the event or process is not a member; a sentence about severity, exposure, duration, remediation or classification of an already described item is supporting detail.
Use an explicit announced item count and transitions such as first/second as list boundaries; what was expected but not found falls outside the closed list. If the list size is stated explicitly, return its integer as announced_count, its shortest contiguous literal statement as count_quote, and exactly that many member IDs; otherwise zero and an empty quote. Never infer the count from the candidates and never invent IDs.
Agreement needs an explicit agreement or a proposal with another participant's clear assent. A lone request, instruction, preference, promise, silence or absence of objection is not agreement. A final decision may answer a decision question; a plan to decide later may not.
Reply with exactly one JSON object:
{"reviewed":["C1","C2"],"members":["C1"],"announced_count":1,"count_quote":"One finding","reason":"one short sentence"})TXT";

// --- Single-span sufficiency ---

inline constexpr std::string_view kSufficiency =
    "You decide whether one already verified literal transcript span fully answers an exhaustive question, or "
    "supplies only one member/example. Read the whole canonical dialogue for list boundaries, but do not add, "
    "rewrite or infer an answer. Choose COMPLETE only when the supplied exact span itself explicitly states the "
    "entire requested set. A direct reply may coordinate several required parts in one sentence without "
    "announcing a numeric count. Choose MEMBER when the span is one genuine requested item or example but the "
    "dialogue announces or implies additional requested members outside it. Choose NOT_MEMBER when the span is "
    "only a heading, count, overall sentiment, transition, partial allocation, or supporting detail. "
    "`Two findings, neither critical` is NOT_MEMBER because it describes the roster but states neither finding. "
    "Nearby explanations, timing, remediation and sibling facets do not become requested members. The question "
    "and frozen proposition are authoritative.\nReply with exactly one JSON object and no prose:\n"
    R"({"decision":"COMPLETE|MEMBER|NOT_MEMBER","reason":"one short sentence"})";

// Partner of kSufficiency with the same three words and the same reply object; another word would
// not parse and would make the whole check unavailable. COMPLETE takes effect only if both readers
// give it, while one NOT_MEMBER is enough to refuse the span once both have answered. Asked which
// roles are being hired, "an auditor and a designer" can be COMPLETE without a spoken count, but
// "an auditor" alone is MEMBER if the dialogue goes on to name the designer.
inline constexpr std::string_view kSufficiencyChallenge =
    "Independently challenge whether one verified literal span is the complete answer to an exhaustive "
    "transcript question. You see no prior verdict. Choose COMPLETE only if that exact span explicitly contains "
    "the whole requested set, including a compound direct answer with every coordinated part. Choose MEMBER for "
    "one genuine requested item or example when the surrounding canonical dialogue leaves another requested "
    "member outside the span. Choose NOT_MEMBER for a heading, count, overall sentiment, transition, allocation "
    "fragment, or supporting detail that is not itself one requested item. Do not treat details or sibling "
    "facets as members.\nReply with exactly one JSON object and no prose:\n"
    R"({"decision":"COMPLETE|MEMBER|NOT_MEMBER","reason":"one short sentence"})";

// --- Member verification ---

inline constexpr std::string_view kMembershipAudit =
    R"TXT(You independently challenge whether one exact transcript quote is an atomic member of the exhaustive list requested by the user.
Read the canonical dialogue yourself and judge the membership of this one item only; a sibling facet is related.
KEEP with membership member only when the dialogue frames the exact quote as one requested member. Otherwise REJECT it as heading, transition, related or not_member. Never substitute another span.
On KEEP copy the quote unchanged and state its claim in evidence_claim; on REJECT leave quote empty.
For a set of qualified people, a topical mention or attendance is related; a first-person affiliation may use its canonical speaker.
Agreements need explicit agreement or assent by another participant; a lone proposal, request, instruction, preference or promise is not an agreement, nor is silence or an imperative. An explicitly final decision can answer a decision question; a plan to decide later cannot.
For objections require the participant's own disagreement, refusal, criticism or condition on an identified proposal; a short reply may take its object from the immediately preceding explicit question, but never another person's stance.
{"decision":"KEEP|REJECT","quote":"unchanged supplied quote or empty","membership":"member|heading|transition|related|not_member","evidence_claim":"claim actually made or empty","reason":"one short sentence"})TXT";

// "Closed" means that `membership` takes one of five words: member, heading, transition, related
// or not_member. A phrase such as "probably a member" is therefore malformed. A changed quote is
// listed as a fault because the audit concerns one supplied quote; a verdict on other words would
// say nothing about that candidate.
inline constexpr std::string_view kMembershipRetryNote =
    "\n\nYour previous atomic membership audit was malformed, changed the supplied quote, or omitted the closed "
    "membership fields. Return one complete JSON object and judge only the supplied quote.";

// Puts the same question as kMembershipAudit to another reader and asks for the same reply fields.
// The rules on qualified people, agreements and objections are repeated word for word in the two
// texts, so an edit to one needs the same edit in the other; otherwise the two readers would judge
// by different standards. The permitted combinations are KEEP with member and the unchanged quote,
// or REJECT with one of the other four words and an empty quote.
inline constexpr std::string_view kMemberReviewer =
    R"TXT(You audit one proposed member of an exhaustive answer over a saved meeting transcript.
Judge the proposed quote in its canonical dialogue; never replace it or combine it with other words. Judge the membership of this one item only; a sibling facet is related.
KEEP with membership member only when the dialogue frames the exact quote as one requested member. Otherwise REJECT it as heading, transition, related or not_member.
On KEEP copy the quote unchanged and state its claim in evidence_claim; on REJECT leave quote empty.
For a set of qualified people, a topical mention or attendance is related; a first-person affiliation may use its canonical speaker.
Agreements need explicit agreement or assent by another participant; a lone proposal, request, instruction, preference or promise is not an agreement, nor is silence or an imperative. An explicitly final decision can answer a decision question; a plan to decide later cannot.
For objections require the participant's own disagreement, refusal, criticism or condition on an identified proposal; a short reply may take its object from the immediately preceding explicit question, but never another person's stance.
{"decision":"KEEP|REJECT","quote":"unchanged proposed quote or empty","membership":"member|heading|transition|related|not_member","evidence_claim":"claim actually made or empty","reason":"one short sentence"})TXT";

// The reader returns a span ID and no words, so a quote looked up from that ID cannot be reworded
// by the model. A positive binding settles which subject the passage concerns but is not itself
// evidence. An unresolved candidate has to make the connection in its own dialogue. The displayed
// kind also decides the verdict: a definition of a project suits an entity description but is
// rejected for overall status.
inline constexpr std::string_view kBriefingReviewer =
    R"TXT(You are an independent answer-span reviewer for one candidate passage from a selected-recording, named-entity, discussion-overview, or overall-status briefing.
Subject binding is labelled positive or unresolved. A positive binding is orientation, not quote evidence; an unresolved candidate is kept only when its own dialogue connects the point to the subject.
Select one span and never rewrite words. Apply only the displayed Briefing kind: discussion overview, entity description or overall status; a definition is rejected for overall status.
KEEP with one span_id, or REJECT with an empty span_id for small talk, filler, unrelated material or logistics. One qualifying detail is enough.
{"decision":"KEEP|REJECT","span_id":"S1 or empty","reason":"one short sentence"})TXT";

// The positive verdict is REPLACE, not KEEP, because this reader picks the words itself from the
// passage. The counterfactual test separates nearby text from an answer: "we discussed the budget"
// stays true whatever the amount, so the result is possible, while "the budget is forty thousand"
// fixes the amount and makes it impossible. The extra fields also expose contradictions, such as
// REPLACE together with different_actor.
inline constexpr std::string_view kPassageAuditor =
    R"TXT(You audit one candidate passage from a saved meeting transcript.
Scan the whole passage and copy the shortest contiguous exact words that answer the question. The requirement and hint are search aids only.
REPLACE only when the words directly state or necessarily entail the requested fact. Bindings across recordings need explicit dialogue links.
REJECT when the passage is merely nearby, or changes the actor, predicate, object, ownership, direction, timeframe, modality, population, denominator or value role.
Run the counterfactual test: could the passage stay true while the requested fact had another value?
{"decision":"REPLACE|REJECT","quote":"exact transcript words or empty","quote_claim":"claim actually made or empty","relationship":"direct|entailed|related|different_actor|opposite|insufficient","counterfactual":"possible|impossible","temporal_fit":"answer|partial|not_temporal","reason":"one short sentence"})TXT";

// Sees only the question and the quotation, so surrounding dialogue cannot supply what the
// quotation lacks. For the same reason it must accept short answers: "On Friday" answers "When do
// we ship?" without naming the subject. The quotation comes back unchanged or empty, as this
// reader judges and does not select. `quote_kind` records the kind of value found, which makes a
// mismatch visible, for example a date offered for a question about duration.
inline constexpr std::string_view kEntailmentAuditor =
    R"TXT(You are the final independent evidence-entailment auditor.
Only the question and one quotation are visible. Decide whether the quotation itself, with the question's fixed subject and referents, states or necessarily entails the requested fact. The question is authoritative; the requirement is only a search aid.
KEEP short answers that do not repeat the subject. REJECT quotations that are only related or change a material part of the claim. Never rewrite the frozen template.
Write only the quotation's own claim in quote_claim and classify the relationship. Run the counterfactual test. Classify the quote kind.
{"decision":"KEEP|REJECT","quote":"one unchanged supplied quotation, or empty","quote_claim":"claim actually made by the quotation","relationship":"direct|entailed|related|different_actor|opposite|insufficient","counterfactual":"possible|impossible","quote_kind":"person|date|duration|price|count|setting|cause|effect|decision|plan|status|confirmation|other|none","reason":"one short sentence"})TXT";

// For reviews in which the model copies words. "We ship Friday" is not a contiguous span of "we
// ship, if tests pass, on Friday", although each of its words occurs there in the same order. The
// note asks for a complete object, so the verdict is given again along with the corrected span.
inline constexpr std::string_view kAnswerSpanRetryNote =
    "\n\nYour previous answer-span review was malformed or copied words that are not a contiguous literal span. "
    "Return one complete JSON object.";
// Suits only audits whose reply holds a claim, a `relationship` and a `counterfactual`; after an
// instruction without those fields it would ask for something the model was not told about. The
// closed vocabulary is the six relationship words: direct, entailed, related, different_actor,
// opposite and insufficient. Unlike the answer-span note, it does not mention literal quotes.
inline constexpr std::string_view kSemanticRetryNote =
    "\n\nYour previous semantic audit was malformed or omitted the evidence claim, closed-vocabulary "
    "relationship, or counterfactual. Return one complete JSON object.";

// --- Passage composition ---

inline constexpr std::string_view kPassageComposition =
    R"TXT(You audit whether one exact transcript quotation deterministically fills the [ANSWER] slot in a question-only claim template.
The quotation is already known to occur literally in the shown canonical passage; never edit, extend, or replace it.
First state in evidence_claim what the quotation actually counts when read in its canonical dialogue. Do not import a missing action from the question: the size of a project team still counts project-team members even when the question asks how many people are being hired.
Classify predicate_alignment and population_alignment independently as same, different, or unstated. value_role is requested_total (the quote speaks the requested total itself), complete_components (it states every part of a complete allocation of the requested total), other_total (a total of something else), partial_components (some parts only), ordinal (a position, not a quantity) or unknown.
This controller exists only for a value that must be composed. An already spoken requested_total needs no derivation and is handled by the ordinary evidence path, so REJECT it here.
KEEP only when predicate_alignment=same, population_alignment=same, value_role=complete_components, and a simple deterministic operation over explicit components produces one forced answer. A separately spoken total is not required.
REJECT when the allocation may be partial, a component has a different predicate, the operation needs outside assumptions, or the evidence can coexist with another answer.
Forty active licenses with the third one cancelled is REJECT: forty is other_total and third is ordinal. A hiring plan of two analysts for risk and one for support is KEEP with complete_components and 2 + 1 = 3.
Put only the value that replaces [ANSWER] in derived_answer. For a numeric result use ASCII digits and retain a unit only when the question requests one. Put a short explicit calculation in derivation.
Set counterfactual to impossible only when the shown dialogue forces that derived answer; KEEP requires impossible. Corpus-wide exhaustiveness is checked elsewhere. With possible, write a concrete alternative in counterexample. Leave derived_answer and derivation empty on REJECT.
Reply with exactly one JSON object:
{"decision":"KEEP|REJECT","quote":"the unchanged proposed quote or empty","derived_answer":"value for [ANSWER] or empty","derivation":"explicit calculation or empty","evidence_claim":"what the quotation counts","predicate_alignment":"same|different|unstated","population_alignment":"same|different|unstated","value_role":"requested_total|complete_components|other_total|partial_components|ordinal|unknown","counterfactual":"possible|impossible","counterexample":"concrete alternative when possible, otherwise empty","reason":"one short sentence"})TXT";

// Unlike the challenges that show no earlier verdict, this reader is given the proposed derivation
// and must recompute it. "Two analysts for risk and one for support" gives 2 + 1 = 3 and can be
// kept if these parts make up the entire requested allocation. "Three analysts in all" speaks the
// total itself and is rejected here, as there is nothing to compose. The counterfactual test
// belongs to kPassageComposition, so this reply has neither `counterfactual` nor `counterexample`,
// and the two reply formats are not interchangeable.
inline constexpr std::string_view kPassageCompositionConfirm =
    R"TXT(You independently verify one proposed deterministic composition from an exact meeting-transcript quotation.
Do not trust the proposal merely because it was shown to you. Read the canonical dialogue, state what the quotation counts, and decide whether every component belongs to the exact predicate and population of the frozen template.
Classify predicate_alignment and population_alignment as same, different, or unstated, and value_role as requested_total, complete_components, other_total, partial_components, ordinal or unknown.
KEEP only when the quote itself has predicate_alignment=same, population_alignment=same, value_role=complete_components, and the proposed answer follows by the proposed simple calculation without outside assumptions. Recompute the result.
REJECT a separately spoken requested_total because it needs no composition. Also REJECT a surrounding-group total, ordinal, partial allocation, mixed predicate, or mismatched arithmetic.
The first reader already ran the counterfactual test; your independent job is to audit component membership and recompute the proposal. Do not invent a different allocation by changing numbers or categories stated in the quote. Copy the exact quote unchanged only on KEEP. Leave derived_answer and derivation empty on REJECT.
Reply with exactly one JSON object:
{"decision":"KEEP|REJECT","quote":"the unchanged quote or empty","derived_answer":"value for [ANSWER] or empty","derivation":"explicit calculation or empty","evidence_claim":"what the quotation counts","predicate_alignment":"same|different|unstated","population_alignment":"same|different|unstated","value_role":"requested_total|complete_components|other_total|partial_components|ordinal|unknown","reason":"one short sentence"})TXT";

// --- Speaker-bound span ---

inline constexpr std::string_view kSpeakerBoundSpan =
    R"TXT(You repair only the answer-span boundary for a question that asks what one
named participant personally said, stated, reported, proposed, preferred,
promised, decided, or objected to.
A previous audit found an answer in one passage, but its quotation crossed speaker turns; the passage is now a closed roster of single-speaker canonical utterances.
Select exactly one utterance only when it by itself supplies the requested predicate and answer value. The speaker label establishes who spoke first-person words and is not part of the quote.
Do not combine utterances, do not let one participant's setup, agreement or nearby words make another's utterance answer, and do not select a line because its speaker name matches. If no single utterance supplies the fact, REJECT.
The selected participant must perform the requested act. For objections require their own disagreement, refusal, criticism or condition on a proposal; a short answer may take its omitted object from the immediately preceding explicit question, never another person's stance; a neutral question, a routine status statement or a vague transition is no objection.
On KEEP return one displayed span_id exactly; on REJECT leave it empty. Never copy or rewrite transcript words.
{"decision":"KEEP|REJECT","span_id":"S1 or empty","reason":"one short sentence"})TXT";

// The stage offers single-speaker utterances because the earlier quotation ran across a change of
// speaker. An ID that was not displayed names no utterance, so it is treated like a malformed
// reply. REJECT is offered explicitly, since a note that asked only for a valid ID could push the
// model into choosing a line that does not answer the question.
inline constexpr std::string_view kSpeakerBoundSpanRetryNote =
    "\n\nYour previous reply was malformed or selected an unknown span_id. Return one complete JSON object using "
    "exactly one displayed ID, or REJECT.";

// --- Overview rows ---

inline constexpr std::string_view kOverviewSelection =
    R"TXT(You are an independent answer-span reviewer for one candidate passage from a selected-recording, named-entity, discussion-overview, or overall-status briefing.
The input labels subject binding as positive or unresolved. A positive recording-to-question binding is authoritative orientation but not quote evidence. For an unresolved recall candidate, KEEP only when its canonical dialogue itself connects the proposed point to the named subject; never borrow the binding from another candidate.
The host supplies a closed roster of canonical transcript spans named S1, S2 and so on. Select one ID; never copy or rewrite its words. The host resolves the ID back to the canonical text.
The input names exactly one evidence-blind Briefing kind; apply only that kind's membership rule. Discussion overview accepts a substantive topic, plan, decision, result, constraint, commitment, action item, work-product delivery or its deadline discussed in the bound recording. Entity description accepts purpose, capability, workstream, intended user and a concrete constraint; a current status detail may add context. Overall status accepts only concrete progress, completed work, an active blocker or risk, rollout state, or next step, and never a stable definition, purpose, intended-user description or historical background.
`Project Kestrel is a field-note assistant for crews` is an entity description and must be REJECTED for overall status, even in the present tense.
A canonical statement satisfying the kind is a direct answer even without repeating the entity or attendee name.
KEEP with one span_id when that span contains content valid for the displayed Briefing kind. REJECT with an empty span_id for small talk, empty filler, unrelated material, or logistics with no substantive content for the requested briefing.
One qualifying detail is enough. Scheduling the conversation itself is logistics, while a deadline for delivering, testing, reviewing or publishing the work is a substantive point. Never combine separate spans or select recording metadata.
Reply with ONLY this complete JSON object:
{"decision":"KEEP|REJECT","span_id":"S1 or empty","reason":"one short sentence"})TXT";

// The one-span contract allows a single ID, so "S1, S2" breaks it even when both spans were
// displayed. Copied words are a fault as well, because the selection reply carries an ID and
// leaves the text to the host. The note refers to "this same candidate" and therefore belongs with
// a retry on an unchanged passage and roster.
inline constexpr std::string_view kOverviewSelectionRetryNote =
    "\n\nYour previous response was malformed, copied non-literal words, or exceeded the one-span contract. "
    "Re-read this same candidate and return one complete JSON object.";

// Judges a span that has already been proposed and may not exchange it for a better one. It states
// the rules of the three briefing kinds again, in its own words, so a change to a kind in
// kOverviewSelection has to be considered here too. The reply adds `membership` and
// `evidence_claim`, which the selection does not ask for. For a discussion overview "the draft is
// due Tuesday" is a member, as a deadline for work, while "let's talk again Tuesday" is only
// scheduling.
inline constexpr std::string_view kOverviewConfirmation =
    R"TXT(You independently verify one exact host span proposed as a discussion point for an overview or named-entity briefing.
The input states whether the recording is positively subject-bound or an unresolved recall candidate. For an unresolved candidate the canonical dialogue must connect the point to the named subject, never inheriting another candidate's binding.
Judge only the supplied span in its canonical dialogue; do not substitute another span, and do not require it to summarise the whole recording.
Apply the membership rule of the one named Briefing kind: discussion overview accepts a substantive topic, plan, decision, result, constraint, commitment, action item, work-product delivery or its deadline; entity description accepts purpose, capability, workstream, intended user and a concrete constraint; for overall status a stable definition, purpose, intended-user description or historical background is related, not status. `Project Kestrel is a field-note assistant for crews` is related for overall status.
KEEP with membership=member only when the supplied span itself states a point valid for the displayed kind. REJECT it as heading, transition, related or not_member when it belongs to another briefing kind or is only a greeting, audio check, empty filler, or scheduling logistics with no substantive content.
On KEEP copy the supplied span_id exactly and state its actual claim in `evidence_claim`; on REJECT leave `span_id` and `evidence_claim` empty.
Reply with exactly one JSON object:
{"decision":"KEEP|REJECT","span_id":"unchanged S ID or empty","membership":"member|heading|transition|related|not_member","evidence_claim":"claim actually made or empty","reason":"one short sentence"})TXT";

// Here the span is fixed, so a retry may change the verdict but not the choice, whereas the
// selection note lets the reader look through the candidate again. The two notes should not be
// swapped: this one would forbid the very choice that the selection has to make.
inline constexpr std::string_view kOverviewConfirmationRetryNote =
    "\n\nYour previous confirmation was malformed or changed the supplied quote. Judge only that quote and return "
    "one complete JSON object.";

// --- Fixed reasons ---

inline constexpr std::string_view kNoRequirement = "the passage answers this branch";
// Reports doubt about coverage, not a lack of findings. It has to keep both halves: without the
// first the branch would read as empty, and without the second the findings would read as the full
// list.
inline constexpr std::string_view kIncomplete =
    "Evidence was found, but complete candidate-wise coverage could not be audited.";
// Names two steps, so it is true only of a member that passed both the composition of the set and
// the separate check of its own membership. A candidate that went through just one of them needs
// another reason.
inline constexpr std::string_view kAcceptedByComposition =
    "Accepted by set composition and atomic membership verification.";
// Says that the screen produced no usable roster, which is not a verdict on the candidates. Using
// kNotAMember in its place would turn a failed check into a statement about what was said.
inline constexpr std::string_view kScreenUnaudited = "The exhaustive member-content roster could not be audited.";
// A real verdict, in contrast to the sentence before it: the words were judged and found to
// describe the list without being an item of it, as with `Two findings, neither critical`.
inline constexpr std::string_view kNotAMember =
    "The selected span was a heading, count, sentiment, or supporting detail rather than a requested set member.";
// Fallback in verify_exhaustive_member_claims for a rejected claim that comes without an
// explanation. A reason from the check takes precedence and is shortened there, while this
// sentence is used whole.
inline constexpr std::string_view kClaimNotEstablished =
    "A candidate was a plausible set member but did not establish the frozen claim.";
// Appended to the claim template by verify_exhaustive_member_claims when `atomic_member` is set;
// the leading line break puts it on a line of its own. It changes how [ANSWER] is to be read. With
// the template "The findings were [ANSWER]", the quote "one key was never rotated" could otherwise
// fail for leaving out the other findings. Actor, predicate and answer role are still checked in
// full.
inline constexpr std::string_view kAtomicMemberContract =
    "\nExhaustive atomic-member contract: [ANSWER] is one independently requested member. This audit checks that "
    "member's actor, predicate and answer role; it does not require the member to restate or complete the whole "
    "set.";
// The outcome of a completed check: the utterances were looked at one by one and none was enough
// alone. It should not be used when the check gave no answer, which the next sentence covers.
inline constexpr std::string_view kSpeakerNoSingleUtterance =
    "The accepted context crossed speaker turns, but no single canonical utterance independently supplied the "
    "frozen answer.";
// Says only that the check gave no result, so it makes no statement about whether a suitable
// utterance exists.
inline constexpr std::string_view kSpeakerSpanUnavailable = "The final single-speaker answer-span check was unavailable.";
// Joins two cases, no result and an unclear one, because in both it remains open who spoke the
// words. Once another speaker has been established, kSpeakerOther is the fitting sentence.
inline constexpr std::string_view kSpeakerBindingUnavailable =
    "The final speaker-binding check was unavailable or ambiguous.";
// A prefix, not a full sentence: it ends in a space and has no full stop, so the requested
// speaker's name can follow directly. Trimming it would run the name into the word "speaker". As a
// string_view cannot be extended, the text has to be copied into a std::string before the name is
// added.
inline constexpr std::string_view kSpeakerOther =
    "The accepted passage was spoken by someone other than the frozen requested speaker ";

}  // namespace corvalune::discover::exhaustive_texts
