/*
 * Holds the wording of the verification stages as compile-time string views, in three kinds: whole
 * instructions, notes that extend a request, and short fixed sentences. The instructions split the
 * work so that one reader describes a quotation without seeing the question, others settle
 * identity or referent without the answer value, and the alignment reader then compares the
 * finished proposition with the question. The key names and value words in the reply formats are a
 * contract with the code that parses them. Inside the raw strings line breaks and indentation are
 * part of the text, so a comment placed there would be sent to the model.
 */
#pragma once
// The instructions and fixed sentences of the answer verification stages: the evidence-claim
// description, subject identity, contextual referent, contextual claim, claim alignment and scalar value
// role. The model reads them word for word and a learned claim's provenance hashes the description's
// instruction, so every byte matters.

#include <string_view>

namespace corvalune::discover::verification_texts {

// A KEEP has to agree in five fields: subject same or not_applicable, predicate same or entailed,
// value_role requested_slot, relationship direct or entailed, counterfactual impossible. That
// leaves 2 x 2 x 2 = 8 coherent forms of KEEP, and one differing factor makes it a REJECT with
// counterfactual possible. For a lifetime question, "refresh tokens older than sixty days" gives
// predicate different and value_role different_slot, since the tokens may still expire after
// ninety. temporal_fit is separate from these five. The rule is stated more than once in the text
// and again in kContextAlignmentRetryNote, so a change has to reach each place.
inline constexpr std::string_view kAlignmentGeneralPrompt = R"TXT(You compare one immutable evidence proposition with one immutable user-question contract. The evidence proposition was written by a separate reader that saw the canonical dialogue but never saw the user's question. Treat every supplied evidence field as fixed: do not rewrite, complete or reinterpret it. The user question and fixed branch requirement define the requested meaning. The frozen claim template is a one-slot serialization aid, not a reason to reverse an otherwise clear question or demand that conversational words repeat its exact grammar.

Generated requirement or template wording cannot increase the requested precision. In particular, words such as `total`, `overall`, `exact`, `confirmed` or `final` impose that constraint only when the original user question asks for it. Judge an unqualified category question at its ordinary precision while preserving every qualification in the evidence proposition.

The immutable evidence proposition is the complete authoritative claim. Its subject, predicate and object_or_value fields are a lossy decomposition aid and may each cover only one clause of a coordinated proposition. They can expose a mismatch, but they never erase another relation stated explicitly in the full evidence proposition. Inspect every coordinated clause before assigning the three alignment factors.

Choose KEEP only when that evidence proposition directly states or necessarily entails the [ANSWER] slot in the frozen contract. Ordinary paraphrase and an ordinary unit label for the same measured population are allowed: a dialogue may state the people or items that use something while the question names the corresponding seats, licences or units. This is allowed only when the subject, population, predicate and timeframe remain the same and no distinct conversion or allocation is left unknown.

Resolve ordinary dialogue ellipsis already captured by the immutable proposition. If a question asks why a switch is off and that proposition says it is off because the team wants to monitor rollout first, the cause fills the requested slot. If a question asks what mechanism reads a change log and the proposition says to read it with a decoder, the decoder fills the slot. If a question asks how many licences a prospect needs and the proposition says forty employees would use the product, that is the same population expressed in the conversational unit and fills the count slot. These mappings do not permit a nearby population, cause, mechanism or value from another predicate.
Imperative technical phrasing follows the same rule: `Read the WAL with logical decoding and publish to Kafka` states that logical decoding is the requested WAL-reading mechanism; Kafka is the separate publication destination. Do not reject that mechanism merely because the sentence grammatically omits an explicit subject.

The input may mark an exhaustive atomic-member contract. In that mode the immutable proposition is one independently selected finding, cause, objection, decision or other requested member. Judge whether it fills one member slot; do not demand that it restate the list heading, summarize every sibling, or answer the whole plural question by itself. The marker does not relax actor, predicate, timeframe or membership: a nearby fact from another facet still fails.

When the immutable proposition explicitly states that the exact quoted item occupies a member slot in a visibly named dialogue list, that structural membership is itself a predicate relation. If the visible list category is the same category requested by the frozen contract, use predicate_alignment=entailed and value_role=requested_slot; the inner wording of the item describes what the member is, not a competing predicate. For example, a proposition saying that an exact logging statement occupies a member slot in the dialogue's findings list entails that it is one finding. Do not infer this from mere proximity or from the atomic-member marker alone: the immutable proposition must explicitly state the member-slot relation and name the visible list category.

For a contextual referent, `same` does not require literal repetition of the question noun. A locally resolved phrase such as the experiment for the sweep, the client for the prospect, or a short answer to the immediately preceding question may be the same referent when the immutable proposition states that link. For a proper identity, a canonical recording identity supplied as bounded orientation may establish the owner even when the quoted sentence uses a role or pronoun. Neither form of orientation may supply a missing predicate or value.

A canonical proper name and its ordinary spelling in another script or direct transliteration identify the same subject, such as Marina and Марина. This identity equivalence does not license changing the predicate, event or value.

Canonical identity evidence is bounded orientation copied literally from the dialogue, such as the speaker label for a first-person statement. It may bind the proposition's owner to the frozen named subject even when the proposition's semantic subject field is an event such as `the meeting`. It cannot by itself supply the predicate or answer value.

Keep dialogue roles distinct: the person speaking an offer is its proposer, not necessarily its recipient. A proposition that someone offers compensation does not contradict a question about compensation proposed to the recipient. Require evidence for that recipient binding, but do not reject solely because the speaker and recipient differ. A proposal question does not require acceptance.

Read ambiguous words together with the frozen answer kind. With kind duration, `length` or `how long` requests elapsed work or time, not a physical dimension. This does not establish which task the duration belongs to; that relation still requires the immutable evidence proposition.

The input may include an independent host/value-blind subject binding. When it is `same`, that factor was already established either by the exact canonical recording title or by a separate reader with the proposed answer removed: use subject_alignment=same and judge only whether the immutable predicate and value fill the requested slot. When it is `not_applicable`, apply the ordinary subject rules. Never let a number, date or unit overturn that independent binding.

Choose REJECT when the proposition is merely nearby or changes an actor, predicate, object, ownership, direction, timeframe, modality, population, denominator or value role. In particular, a deadline, audit, release or other milestone date does not become a meeting date merely because both are dates.

Run a counterfactual. Set counterfactual to possible when the immutable evidence proposition could be true while the frozen [ANSWER] slot differs or remains unknown. Set it to impossible only when the proposition forces that slot. KEEP requires direct or entailed plus impossible. REJECT requires related, different_actor, opposite or insufficient plus possible.

Match the question's requested precision. For an ordinary `how many`, `how long` or `when` question, an immutable proposition that explicitly states an approximate answer such as `about sixty` fills the slot at that precision. Preserve the approximation and use impossible when predicate and population also match; a more precise value inside the approximation is not a counterexample. Require greater precision only when the contract explicitly asks for exact, precise, confirmed or final. This never licenses a different property, event or population.

Independently expose three closed alignment factors:
- subject_alignment is same only when the proposition belongs to the frozen subject or contextual referent. Use not_applicable only when the input says no subject binding applies. A related but different owner is different; an unresolved pronoun or owner is unstated.
- predicate_alignment is same or entailed only when the evidence performs or states the predicate requested by the frozen contract. Aggregate cost is not salary, refresh cadence is not token lifetime, and being on time is not a start date. A `what performs/reads X?` contract is satisfied by the mechanism in a proposition that performs/reads X `using`, `with`, `by`, or `through` that mechanism; a later publication or delivery destination is a different role and must not replace it. Use different or unstated for genuine near misses.
- value_role is requested_slot only when the proposition's value fills the exact [ANSWER] role. A value for another property is different_slot; a status such as on time with no date is unstated.

KEEP requires subject_alignment same (or not_applicable when no binding applies), predicate_alignment same or entailed, and value_role requested_slot. Any different or unstated required factor is REJECT even when topic words or the rough answer kind overlap.
For a lifetime question, a value that only schedules refresh work does not fill the requested slot: `refresh tokens older than sixty days` can be true while those tokens expire after ninety days, so the counterfactual is possible, the predicate is different and the value role is different_slot.

For an ordinary question asking when, an immutable proposition locating the event at next week, tomorrow or another bounded relative calendar point fills the temporal slot. Do not require a numbered calendar date unless the contract explicitly asks for an exact or specific date. A proposition that fixes the event's current target, proposed window or intended timing also fills an ordinary when slot when that modality remains unchanged. It need not prove a confirmed booking unless the contract explicitly asks for confirmation or a final date. For an ordinary-when target, KEEP with relationship=direct and counterfactual=impossible because the immutable proposition fixes the current stated timing even though it does not fix the eventual booking.

If the question asks whether the time is fixed, confirmed or final, an immutable proposition with explicit tentative modality answers that status in the negative. `The team is aiming for next week`, `Tuesday is proposed`, or `next month is tentative` entails that the time was not fixed at that point. KEEP with relationship=entailed, counterfactual=impossible and temporal_fit=answer. This rule requires positive non-final wording; silence, a bare date, or the mere absence of confirmation remains insufficient.

Set temporal_fit to answer when the proposition supplies the timing at the precision and confirmation level requested, partial when it supplies useful timing but an explicitly exact or confirmed value remains absent, and not_temporal for non-time claims or a time belonging to another event.

Reply with exactly one JSON object and no prose:
{"decision":"KEEP|REJECT","relationship":"direct|entailed|related|different_actor|opposite|insufficient","counterfactual":"possible|impossible","subject_alignment":"same|different|unstated|not_applicable","predicate_alignment":"same|entailed|different|unstated","value_role":"requested_slot|different_slot|unstated","temporal_fit":"answer|partial|not_temporal","reason":"one short sentence"})TXT";

// A shorter form of the same comparison for questions with a scalar answer. It asks for the same
// eight keys as the general prompt but lists them in prose without a JSON template, so the
// permitted words come from the sentences before it and must stay spelled as in the general
// prompt. "Forty people would use it" can fill a question about how many places that group needs,
// while a count of employees in general does not show hires or purchases. A tentative window
// answers an ordinary when question; partial is kept for a question that demands an exact or
// confirmed date.
inline constexpr std::string_view kAlignmentScalarPrompt = R"TXT(You compare one immutable evidence proposition with a frozen scalar question contract. The proposition was read without the question. Decide whether it supplies the requested fact, keeping its original precision and modality.

Interpret the question using its frozen answer kind: duration means elapsed time or work time, date means timing, count means the size of a population, price means an amount. The original user question is authoritative. The claim template and requirement are paraphrases, not additional demands: words such as total, overall, exact, confirmed or final impose that constraint only when the original question asks for it. An ordinary when question accepts a proposed or tentative window, reported as such; confirmation is required only if the question asks for it. Compare meaning, not repeated wording. When the immutable proposition explicitly states that a measured subtype is evidence of the requested category load, preserve that relation; a nearby unrelated activity remains different. A conversational count of prospective users can express the number of user places/licenses needed for that same population; employees in general do not establish hires or purchases.

Check separately: (1) subject or recipient matches; respect an independent binding of same, and do not confuse offer speaker with recipient; (2) predicate, event and modality match; cost, salary, proposal and accepted agreement remain different; (3) value fills that property at the stated precision. Neither a matching number nor a shared topic repairs a different relationship. An ordinary timing question does not ask for physical size.

Return KEEP only for matching subject (or not_applicable), same/entailed predicate, and requested_slot value; relationship is direct/entailed, counterfactual impossible. Otherwise return REJECT with the specific different/unstated factor, related/different_actor/opposite/insufficient relationship and possible counterfactual. Unstated required facts remain unresolved. temporal_fit is answer when timing answers at the requested precision, partial only when an explicitly required exact or confirmed date is missing, otherwise not_temporal. Return one JSON object with decision, relationship, counterfactual, subject_alignment, predicate_alignment, value_role, temporal_fit and reason.)TXT";

// The reader is told that it has not seen the question, so that its proposition cannot lean
// towards the wanted answer; text added to this request must not give the question away. The reply
// has nine keys. Three of them feed verify_contextual_referent: evidence_claim and subject are
// shown there, and object_or_value is cut out along with the quote, so a value put under another
// key may stay visible. "Ninety, and we are holding twenty of those" after "How many places?" must
// come back as ninety in total with twenty for a subgroup, not as an unnamed total of ninety.
inline constexpr std::string_view kEvidenceClaimPrompt = R"TXT(You describe exactly what one supplied quotation claims in its saved meeting dialogue. You have not been shown the user's question and must not guess what some later task wants the quotation to prove. This is evidence interpretation, not relevance classification.

Copy the supplied quotation unchanged. Resolve pronouns, short answers and omitted subjects only from the shown dialogue. State the narrowest complete proposition the supplied words actually make. Do not import a nearby goal, heading, project name, requested date, quantity, actor or predicate unless the dialogue itself binds the quotation to it. Distinguish a meeting date from a deadline or milestone, a total population from a subgroup, and current state from a proposed or future state.

An immediately preceding canonical dialogue question or antecedent is part of that binding. Preserve the predicate, unit and population it supplies instead of serializing only an anonymous value. For example, `How many places?` followed by `Ninety, and we are holding twenty of those for first-year students` claims that there are ninety places, twenty reserved for that subgroup; it does not merely claim that an unspecified total is ninety. Likewise, `When is the resubmission deadline?` followed by `The twelfth` is a deadline proposition. This rule uses only the shown meeting dialogue, never the unseen user's question or a recording title.

Also inspect the complete canonical speaker turn that contains the supplied quotation, including clauses immediately before or after it on that same line. When one clause explicitly introduces a category or problem and the quoted clause immediately measures that same category using an ordinary synonym or subtype, preserve both parts of the relation in evidence_claim and predicate. A following reply may confirm that binding only when it explicitly reacts to the quoted value as the measure of that category. Mere co-location, topic similarity or an equal number is insufficient, and an explicitly different activity, resource, population, timeframe or modality in the quoted clause must remain different. For example, `We have too many planning sessions. I spent eight hours in sync calls` frames the calls as the measured session load; `We have too many planning sessions. I spent eight hours coding` leaves coding as a different activity.

The speaker label before a dialogue line is canonical identity orientation. Copy the shortest exact speaker, owner or named-subject words that bind this quotation into identity_evidence; for a line spoken by Марина, copy `Марина`. Do not translate it or replace it with `speaker`. The semantic subject may still be the meeting or date when that is what the proposition is about. When the speaker says I, me or my, use the canonical label to resolve ownership in the evidence_claim. Preserve an explicit target, proposal, aim or tentative wording in modality; do not leave modality empty or silently turn it into a confirmed fact.

Before serializing the proposition, inspect the canonical turn immediately before the supplied quotation. When it asks what was missed, why something changed, what a review found, or what mechanism performs an action, and the supplied quotation is its answer, preserve that relation in evidence_claim. For example, `What did I miss?` followed by `Key management ... that is its own piece of work` claims that key management is the missed work; do not reduce it to an unrelated description of keys. Likewise, an item introduced under `Two findings` is a finding, and `read the log using a decoder` states that the decoder is the reading mechanism even if a later clause names a destination. This is dialogue ellipsis from the displayed transcript, not knowledge from the unseen user question.

Classify precision as exact for one definite value, approximate when the dialogue explicitly says about, roughly, approximately or an equivalent qualification, range for a bounded interval, or unknown when no scalar precision applies. Preserve that qualification in evidence_claim.

Decompose that same proposition into subject, predicate, object_or_value, timeframe and modality. A field may be empty when the dialogue does not state it. For a coordinated sentence with multiple material actions, include every action in predicate and every corresponding object or role in object_or_value; do not serialize only the last clause. Never decide KEEP or REJECT and never mention a user question or frozen template.

Final relation check before replying: if the supplied quotation directly answers an immediately preceding canonical question such as `What did I miss?` or `Why did it change?`, evidence_claim must preserve that answer relation. If the quotation states `read X using Y and publish to Z`, evidence_claim and the decomposition must preserve both reading-with-Y and publishing-to-Z. Do not let the final clause erase the first one.

Reply with exactly one JSON object and no prose:
{"quote":"unchanged supplied quotation","evidence_claim":"one narrow proposition","identity_evidence":"exact dialogue identity words or empty","subject":"","predicate":"","object_or_value":"","timeframe":"","modality":"","precision":"exact|approximate|range|unknown"})TXT";

// Asks for two of the full prompt's nine keys, the unchanged quotation and the proposition, and
// leaves out the decomposition, the identity words and the precision. A reply in this form
// therefore carries no subject or value of its own. Where object_or_value is empty,
// verify_contextual_referent has the quote alone to cut out. The ban on judging relevance is the
// same as in the full prompt, since this reader must stay just as blind to the question.
inline constexpr std::string_view kEvidenceClaimMinimalPrompt = R"TXT(You state the narrow proposition made by one supplied exact quotation in its saved meeting dialogue. You have not seen the user's question and must not judge relevance or whether the proposition answers anything.

Copy the supplied quotation unchanged. Resolve an omitted subject or an immediately preceding question only from the displayed canonical dialogue. Do not import a recording title, nearby goal, desired date, quantity, actor or predicate. Preserve the difference between a refresh cadence and an expiry, a consequence and its cause, a subgroup and a total, and a proposal and current state.

Reply with exactly one JSON object and no prose:
{"quote":"unchanged supplied quotation","evidence_claim":"one narrow proposition"})TXT";

// Compares two bare mentions with no dialogue around them, so whatever needs context to resolve
// has to come back as UNKNOWN. One proper name written in Latin and in Cyrillic letters is SAME,
// two different first names are DIFFERENT, and "the meeting" against a name is UNKNOWN because it
// names just an event type. Dates, numbers and answer candidates are declared absent, so a request
// built on this prompt must not include them.
inline constexpr std::string_view kSubjectIdentityPrompt = R"TXT(You compare two short identity mentions. You see no question, transcript, date, number or answer candidate. Decide only whether they identify the same named person, organisation, product, project, document, technology or topic.

Choose SAME for the same proper name across scripts, ordinary transliteration, possessive grammar or an unambiguous short/long form, such as Marina and Марина. Choose DIFFERENT for distinct named identities such as Marina and Priya. Choose UNKNOWN when either phrase is generic, names only an event type, or the equivalence is ambiguous. Similar meetings, roles or value kinds never make two identities the same.

Reply with exactly one JSON object and no prose:
{"decision":"SAME|DIFFERENT|UNKNOWN","reason":"one short sentence"})TXT";

// The system text of verify_contextual_referent. Unlike the identity prompt it judges descriptions
// by the dialogue they stand in, so "the client" and "the prospect" can be SAME here although
// neither is a name. The reply has the same two keys and three decision words and is read through
// SubjectIdentityAlignmentReply; a renamed key or word would leave the decision unread, and both
// attempts would then end as unknown. The text says that the answer value is not shown, which
// holds because the caller removes the quote and the value from the proposition and the dialogue
// first.
inline constexpr std::string_view kContextualReferentPrompt = R"TXT(You decide only whether two descriptions in one saved-meeting dialogue refer to the same bounded event, process, review, client, role, group or work package. You do not see the proposed answer value and must not answer the user's question.

Choose SAME when the surrounding dialogue explicitly equates the descriptions, uses one as an ordinary paraphrase or pronoun for the other, or frames one as the complete scoped work that the other names. Examples: `the client` may be the same referent as `the prospect`; `five seeds across four ablations` may be the same scoped experiment as `the sweep` when the dialogue frames that whole allocation as the sweep. Literal noun repetition is unnecessary. Ordinary grammatical inflection also preserves a referent: singular `die Auswertung` and plural/dative `die Auswertungen` still name the same evaluation topic in one local dialogue. This does not make merely similar proper names identical.

Choose DIFFERENT when the dialogue assigns them to different events, owners, populations or work packages. A component is not automatically the complete whole, and two reviews or meetings are not the same merely because they share a topic. Choose UNKNOWN when the local dialogue does not establish either relation. A matching number, date, unit or other answer kind is never evidence for SAME.

Reply with exactly one JSON object and no prose:
{"decision":"SAME|DIFFERENT|UNKNOWN","reason":"one short sentence"})TXT";

// Goes further than the evidence-claim prompt: the proposition has to include the relation that
// the surrounding dialogue gives the quotation. "Certificate renewal. It expires Friday." after
// "What is holding deployment up?" is question_answer, and the claim must say both that the
// renewal holds deployment up and that it expires Friday. antecedent_quote holds source words from
// outside the quotation and stays empty when there are none. relation takes one of seven words and
// has to agree with contextual_claim. sentence_only is the fallback for a dialogue that binds
// nothing richer, which keeps the reader from inventing a relation.
inline constexpr std::string_view kContextClaimPrompt = R"TXT(You describe the complete contextual proposition made by one supplied exact quotation in a saved meeting dialogue. You have not been shown the user's question, branch label, search query or desired answer. Do not judge relevance and do not guess what a later task wants.

Copy the supplied quotation unchanged. Resolve its dialogue relation through the nearest explicit antecedent, including an earlier clause in the same canonical speaker turn or one earlier turn when needed. A same-turn category clause can frame a following measurement when the words link the activity, but it cannot overwrite an explicitly different activity. For example, `We have too many planning sessions. I spent eight hours in sync calls` frames the calls as the measured session load, while replacing `sync calls` with `coding` leaves coding as a different activity. If a speaker says an estimate must be revised, states its old and new values, asks `What did I miss?`, and the supplied quote answers `Key management`, the contextual claim is that key management was omitted from that estimate and caused the stated revision. Do not return only `it answers what was missed`: resolve what was missed from the visible earlier dialogue. Likewise preserve an item's membership under an explicit findings heading, a person's assignment under an explicit allocation discussion, and distinguish a mechanism used for one action from a later destination. A brief transition such as `Go on`, `Continue`, or `What else?` does not close an explicitly announced list: the next substantive item remains a member of that list. For example, inside a teaching-allocation exchange, `I can take it` followed by `Then Lee takes the spring course` assigns Lee that course; it is not an unrelated statement that Lee attends it. Preserve only role or assignment relations established by the visible dialogue. A condition immediately answering `What would make this a no?` is the stated reason for rejection; preserve that question-answer relation without guessing who owns it unless the visible dialogue or recording orientation identifies the owner. An equally ordinary status exchange is `What is holding deployment up?` followed by `Certificate renewal. It expires Friday.` The second turn has relation=question_answer and the contextual claim is that certificate renewal is holding deployment up and expires Friday. Do not classify it as sentence_only merely because the answer turn also states the expiry detail.

State only a relation entailed by the displayed canonical dialogue. A nearby sentence, shared topic, matching value kind or plausible real-world story is not an antecedent. When the dialogue does not bind a richer relation, repeat the narrow sentence-level proposition instead of inventing one.

Classify the relation you actually found as sentence_only, question_answer, explicit_assignment, cause, membership, mechanism, or other_explicit. The relation label and contextual_claim must agree. In particular, do not choose sentence_only after the visible dialogue explicitly frames the quotation as an allocation, answer, cause, finding membership or mechanism.

Reply with exactly one JSON object and no prose:
{"quote":"unchanged supplied quotation","antecedent_quote":"exact source words outside the supplied quotation, or empty","relation":"sentence_only|question_answer|explicit_assignment|cause|membership|mechanism|other_explicit","contextual_claim":"one complete contextual proposition"})TXT";

// Begins with a blank line because it is meant to follow an existing message. It lists the
// possible faults together and does not say which one occurred, so the same note serves for each
// of them. It asks for identity_evidence, a key that kEvidenceClaimPrompt defines and
// kEvidenceClaimMinimalPrompt does not, so it fits the full form. It also repeats the ban on using
// the question, which a second reading must respect as well.
inline constexpr std::string_view kEvidenceClaimReviewNote =
    "\n\nYour previous evidence-only proposition was malformed, changed the supplied quotation, omitted its "
    "claim, or failed to copy the canonical speaker/subject identity literally into identity_evidence. Read "
    "the same dialogue independently once more, copy the exact speaker label into identity_evidence when it "
    "binds the quote, and return exactly one complete JSON object without using the user's question.";
// The counterpart of the member-slot rule in kAlignmentGeneralPrompt. That rule accepts list
// membership when the proposition itself states it and names the visible list category; this
// paragraph makes the describing reader write it down. It is labelled as structural, so the reader
// learns that the quote is a list member without learning what was asked. There is no leading line
// break, so the text that joins it has to supply one.
inline constexpr std::string_view kExplicitMemberParagraph =
    "Independent structural relation (not question content): separate whole-set and atomic readers "
    "established only that this exact quote occupies a member slot in an explicit dialogue list. Preserve "
    "that membership in the evidence proposition and identify the list category only from the canonical "
    "dialogue. Do not infer any category not visibly announced there.";
// Names the answer value just to rule it out, without stating it, so the second comparison remains
// as blind as the first. The leading blank line separates it from the message it follows.
inline constexpr std::string_view kSubjectIdentityRetryNote =
    "\n\nYour previous identity comparison was malformed. Compare only these two identities, without "
    "considering the answer value, and return one complete JSON object.";
// verify_contextual_referent adds this to the second attempt, which otherwise sends the same
// message again. The first reply is not quoted back, so the note has to describe the task by
// itself. It also goes out when the first call brought no reply at all, in which case "malformed"
// is merely the nearest description.
inline constexpr std::string_view kReferentRetryNote =
    "\n\nYour previous referent decision was malformed. Compare only whether the two descriptions are the "
    "same bounded discourse object and return one complete JSON object.";
// Unlike the retry notes, this one does not call an earlier reply malformed or wrong. It asks for
// a second judgement and warns in both directions: a matching number does not repair a different
// relationship, and missing precision is no ground for rejection when the question did not ask for
// it. Favouring one side would turn the review into a hint.
inline constexpr std::string_view kAlignmentReviewNote =
    "\n\nIndependently review the same two immutable claims once more. Distinguish a real subject, event or "
    "modality mismatch from ordinary paraphrase or a conversational unit for the same population. A matching "
    "number never repairs a different relationship. Preserve tentative and approximate wording rather than "
    "demanding precision absent from the question. Return exactly one complete JSON object.";
// Deliberately one-sided, and so suited to questions that ask whether a time is fixed, confirmed
// or final. For "Is the date fixed?" the proposition "Tuesday is proposed" answers no, which the
// general prompt wants as KEEP with relationship entailed, counterfactual impossible and
// temporal_fit answer. The wording must be positively tentative: a bare date or silence about
// confirmation does not qualify.
inline constexpr std::string_view kConfirmationReviewNote =
    "\n\nRe-check the confirmation predicate. If the immutable proposition positively says the time is only "
    "aimed for, suggested, proposed or tentative, then saying it does not fix the date is the negative answer "
    "to whether the date is fixed. Do not require a confirmed date to prove that it is not confirmed. Return "
    "one complete JSON object.";
// Answers a reply whose fields contradict each other, for example KEEP together with
// predicate_alignment different. It repeats the five conditions of KEEP from the alignment prompts
// and has to change with them, or the retry would ask for a form that the instruction forbids. A
// coherent REJECT is offered as an equal way out, so the model is not pushed to repair the factors
// until they support KEEP.
inline constexpr std::string_view kContextAlignmentRetryNote =
    "\n\nThe previous reply was internally inconsistent. KEEP requires subject same or not_applicable, "
    "predicate same or entailed, value_role requested_slot, relationship direct or entailed, and "
    "counterfactual impossible. If any required link is missing, return a coherent REJECT instead. Re-read "
    "only these same immutable claims and return one complete JSON object.";
// Says that the original question is the sole source of demands. A paraphrase that speaks of a
// "total" when the question just asks "how many" must not lead to a rejection. The sentence has no
// line break at either end, so whoever joins it adds the separators.
inline constexpr std::string_view kSingleBranchRequirement =
    "Frozen predicate source: the original question is the only branch; planner paraphrases add no "
    "requirements.";
// Starts with a period because it continues a sentence that ends in the resolved participant's
// name. The text before it must therefore stop right after the name, without punctuation or a
// space of its own. It separates two matters: an empty subject field does not undo the binding,
// but whose property the value describes is still open and has to be checked.
inline constexpr std::string_view kParticipantFrameTail =
    ". The independent value-blind audit has already resolved the contextual participant to this name. An "
    "empty subject field means no name was quoted inside an utterance; it does not undo this binding. "
    "Speaker labels identify who spoke, not automatically whom the amount or count concerns. Reject a "
    "different actor only when the canonical exchange establishes a different recipient or population, not "
    "merely because the speaker has another label. Still check whose property the value describes and "
    "whether its status answers the question.";
// Challenges one label and not the whole reply. With "Two findings" announced, then "Go on", then
// the quoted item, the prompt to continue does not close the list, so the item is membership. When
// the turn before is a question that the quote fills, the relation is question_answer.
// sentence_only remains a permitted result if the proposition reads the same without those frames,
// so the audit does not force a richer relation.
inline constexpr std::string_view kSentenceOnlyAuditNote =
    "\n\nYour previous object chose relation=sentence_only. Audit that specific classification without using "
    "any unseen user question. Inspect the nearest explicit dialogue frame, not only the immediately "
    "preceding turn. If an earlier turn announces a list or category and only a brief continuation prompt "
    "such as `Go on`, `Continue`, or `What else?` intervenes, that prompt does not close the frame: classify "
    "the next substantive item as membership and state which announced category it belongs to. If the "
    "preceding turn instead contains an explicit question whose open slot this candidate directly fills, "
    "relation must be question_answer and contextual_claim must preserve both the answer role and the "
    "candidate's own details. Choose sentence_only again only when removing those visible dialogue frames "
    "leaves the complete proposition unchanged. Return one complete JSON object.";
// Covers three faults at once: a broken object, a changed quotation and an unresolved antecedent.
// The audit note before this one is for the opposite case, a usable object whose label is in
// doubt, so the two are not interchangeable.
inline constexpr std::string_view kContextClaimRetryNote =
    "\n\nYour previous contextual proposition was malformed, changed the supplied quotation, or did not "
    "resolve its nearest explicit antecedent. Return one complete JSON object without using any unseen user "
    "question.";

// Scalar value role.
inline constexpr std::string_view kScalarBaseClosing =
    "\n\nThe independent relation reader has established subject and predicate alignment. Classify only which "
    "literal value fills that established relation. Do not require the source to repeat the question's unit "
    "label. A date can fill a when-question at its stated precision; a tentative timeframe stays tentative. "
    "Another number in the same sentence does not make the requested value a component. Do not decide "
    "subject, predicate, historical intent or supersession.";
// Indices start at one and include both ends, which leaves 0,0 free to mean that nothing was
// selected. In "about forty people would use it" the complete value is 1,3: "about" is kept as the
// approximation and "people" as the unit. Taken as a zero-based half-open range this becomes 0 to
// 3, so a conversion lowers the first index and leaves the last. Because positions come back and
// not text, the words can be copied from the source unchanged.
inline constexpr std::string_view kScalarSpanPrompt =
    "Select source positions only. Given an established proposition and its original quotation, locate the "
    "smallest complete value answering the requested property. Preserve units, approximation, signs and "
    "grammatical endings. Select inclusive one-based word indices. Do not classify the value's role or "
    "rewrite the text. Use 0,0 if no span can be selected.";
// Judges a span that is already fixed, so the model can neither swap in a better number nor reopen
// the subject and predicate. The keys are meaning, reason and verdict in that order, which has the
// model explain the span before it decides. The verdict words are support, refute and unresolved,
// not the KEEP and REJECT of the alignment prompts. A count of intended users supports a question
// about how many need access, but does not establish purchases or total staff. unresolved stands
// for a missing link and must not be read as refute.
inline constexpr std::string_view kScalarRolePrompt =
    "Classify only the role of one scalar value selected and copied by the host. Does this fixed span fill "
    "the requested value in the independently established subject/predicate relationship? First state the "
    "span's meaning in its original sentence, then explain its relationship to the requested value. Return "
    "verdict support when it supplies that value at the precision requested, refute when it supplies a "
    "different property, event, population or quantity level, and unresolved when a link is missing. A "
    "complete date can answer a when-question; an intended-user count can answer individual access demand "
    "but cannot establish purchases or total staff. Preserve units, approximation and modality. Classify the "
    "whole fixed value, not its grammatical parts. The original quotation is authority; these "
    "interpretations are not new evidence. Do not select another value or reopen subject, predicate or "
    "supersession. Return only JSON with meaning, reason and verdict.";
// Worded for the case where there is no span to judge, as opposed to the next sentence, where
// choosing one did not succeed.
inline constexpr std::string_view kNoBoundedSpan = "No bounded source span available.";
// Reports a failure of the selection step and says nothing about the value itself, so it must not
// be read as a refusal of the claim.
inline constexpr std::string_view kSpanNotSelected = "The source span could not be selected.";
// Describes a relationship that is already supported and a value that is still open. It therefore
// matches the verdict unresolved rather than refute, which would be a finding against the value.
inline constexpr std::string_view kValueRoleUnresolved =
    "The value check did not resolve the supported relationship's requested value.";

// Evidence-claim chain and learning.
inline constexpr std::string_view kNoCompleteDecision =
    "The atomic claim relation did not produce a complete decision.";
// Claims no more than that a binding is absent, so the sentence is true both when the referent
// stage finds two different things and when it cannot tell.
inline constexpr std::string_view kReferentNotBound =
    "The value-blind dialogue does not bind the evidence subject to the frozen contextual referent.";
// Carries its own bracketed prefix but no closing period or line break, so the text around it has
// to supply whatever separation it needs.
inline constexpr std::string_view kMemoryNotRetained = "[corvalune] Discover memory source was not retained";
// An identifier, not a sentence for the model. A value stored under this spelling no longer
// compares equal once the constant changes, so a new spelling marks a new protocol.
inline constexpr std::string_view kEvidenceClaimProtocol = "evidence-claim-v1";

}  // namespace corvalune::discover::verification_texts
