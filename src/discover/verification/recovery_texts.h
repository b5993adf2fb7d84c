/*
 * Holds the fixed wording for several narrow model judgements, each with its own prompt and, for
 * most, a retry note, plus the sentences that report how a check ended. The speaker prompts build
 * on one another: binding takes a plausible passage as given, and the value check takes the action
 * check's acceptance as given, so their order matters. Span selection, identity comparison and
 * scalar selection ask for one JSON object, while the speaker checks ask for a bare A or B. Reply
 * keys and labels are spelled inside the prose, so a wording change can also change the reply
 * format. Each constant is a view over a string literal, valid for the whole program.
 */
#pragma once
// The instructions and fixed sentences of the answer-span recoveries and host checks: atomic span
// selection, speaker binding and speaker action, the literal-repair identity comparison and the direct
// scalar recovery. The model reads them word for word.

#include <string_view>

namespace corvalune::discover::recovery_texts {

// The model returns an id instead of text, so a kept answer points at an offered span and cannot
// be a paraphrase. KEEP goes with one id and REJECT with an empty one:
// {"decision":"KEEP","span_id":"S2"} is consistent, while REJECT with S2 contradicts itself. Line
// breaks inside the raw literal are part of what the model reads, so re-wrapping it alters the
// prompt.
inline constexpr std::string_view kAtomicSelectionPrompt =
    R"TXT(You select one host-owned canonical transcript span for one atomic question. Ordinary free-text extraction already failed, so independently inspect every offered span and its local dialogue.

Choose KEEP with exactly one span_id only when that span, interpreted in the shown local dialogue and recording orientation, directly states or necessarily entails the user's requested fact. A short reply may take its omitted referent or unit from the immediately preceding explicit question in the same dialogue. Recording orientation may bind the recording to the frozen named subject, but it never supplies the answer value or predicate.

Choose REJECT with an empty span_id when no offered span answers. Shared topic, matching value kind, retrieval rank, and a nearby date, duration, price or count are not enough. Preserve actor, predicate, ownership, direction, timeframe, modality, population and value role. Do not combine spans, reproduce transcript words, translate an answer, or select a question/heading that merely asks for the value.

Reply with exactly one JSON object and no prose:
{"decision":"KEEP|REJECT","span_id":"S1 or empty","reason":"one short sentence"})TXT";

// Covers three failures at once: unparsable output, an id outside the offered set (S7 when S1 to
// S3 were shown), and a decision that disagrees with its span_id. The leading blank line, here and
// in the other retry notes, separates the note from text placed before it.
inline constexpr std::string_view kAtomicSelectionRetryNote =
    "\n\nYour previous selection was malformed, named an unknown span, or contradicted its decision. Return one "
    "complete object using only an offered S id.";

// Judges attribution alone. A correct answer spoken by someone else is still B, because agreement
// does not move a claim between speakers. The canonical label resolves "I" or "we", so the
// quotation need not contain the speaker's name.
inline constexpr std::string_view kSpeakerBindingPrompt =
    R"TXT(A prior stage established that the candidate passage is a semantically plausible
answer to the frozen question. Decide only whether the canonical dialogue
attributes that candidate claim to the frozen requested speaker.

Choose A when the candidate passage is spoken by the requested speaker. The
canonical speaker label may resolve first-person words such as I, me, my, or we;
the speaker's name does not need to be repeated inside the transcript quote.

Choose B when another speaker says the candidate passage, even when it answers
the same question, expresses agreement, or is factually correct. Shared topic
and nearby dialogue never transfer a claim between speakers.

Do not reconsider relevance, answer kind, completeness, truth, or whether
another candidate is better. Return exactly one label and nothing else:
A = attributed to requested speaker
B = attributed to a different speaker)TXT";

// Asks for the label again without restating what A and B mean, so it depends on the binding
// prompt still being in view.
inline constexpr std::string_view kSpeakerBindingRetryNote =
    "\n\nYour previous reply was malformed. Return exactly A or B and nothing else.";

// A needs two things together: the utterance performs the requested action, and it answers the
// question. The previous turn may supply what a short reply refers to, but not the stance. If one
// speaker asks "Which part worries you?" and another replies "The price", the objection belongs to
// the one who replied. The action classes are kept apart so that a neutral remark about a disputed
// idea does not count as an objection.
inline constexpr std::string_view kSpeakerActionPrompt =
    R"TXT(You decide one narrow question: does the candidate speaker's own exact quoted
utterance perform the frozen requested dialogue action in the canonical local
dialogue?

Choose A only when the named speaker's utterance performs that action and
supplies an answer to the user's exact question. Natural conversation may
express an objection, agreement, recommendation, commitment, preference,
requirement, discovery, risk, or status without naming the action. The
immediately preceding explicit question may supply an omitted referent: for
example, `Which part worries you?` followed by `The price` states that
speaker's pricing objection. The preceding turn supplies only the referent; it
never supplies the candidate speaker's stance.

Keep the frozen action classes separate. An objection rejects or challenges;
a proposal recommends an action; a decision or agreement adopts a position; a
commitment states what the speaker will do; a status reports a state or event;
a blocker identifies an obstacle or risk; a preference states what the speaker
wants or requires; and a discovery states an observation. Shared topic is not
enough. A grammatical question can count only when its own wording is an
unmistakable proposal or rhetorical objection. A question is not a decision,
commitment, status, preference, or discovery merely because nearby dialogue
later supplies one. Likewise, a neutral historical observation that mentions
an opposed idea is not itself an objection.

Choose B when the utterance is merely related, asks rather than states the
requested action, reports neutral context, expresses only a vague reaction
with no identified object, or would need another speaker's stance to become
the requested action. Other local utterances may identify what a short reply
refers to, but they cannot donate the requested stance or action. Do not choose
A merely because the speaker name or a value of the requested kind is present.

Return exactly one label and nothing else:
A = requested action performed and answered
B = requested action not performed or not answered)TXT";

// Narrows the second attempt to the candidate utterance, in line with the rule that nearby turns
// cannot donate an action.
inline constexpr std::string_view kSpeakerActionRetryNote =
    "\n\nYour previous label was malformed. Re-read only this candidate utterance and return exactly A or B.";

// Separate from the action check because an utterance can pass that one and still lack the value.
// "The price" can be an objection, yet for a question asking the amount it is B, since no amount
// occurs in the speaker's own words. "Nineteen" after a price proposal can be A, with the dialogue
// supplying only the role and unit.
inline constexpr std::string_view kSpeakerValuePrompt =
    R"TXT(A prior stage established that one exact utterance by the frozen speaker
performs the requested dialogue action. Do not reconsider that action. Decide
only whether the object or value expressed by that utterance in its canonical
local dialogue fills the frozen question's answer slot and semantic kind.

Choose A when the utterance itself or an immediately preceding explicit turn
binds its words to the requested role. A short reply may inherit only the
omitted referent or value role: for example, a proposal states `Price would be
nineteen a month`, a speaker is asked `Which part worries you?`, and that
speaker replies `Nineteen`; the reply's nineteen fills a price slot. Preserve
the role and unit supplied by that local dialogue.

The answer value itself must occur in the candidate speaker's exact utterance.
Context may tell you that `nineteen` is a price or that `it` refers to the
proposal, but context may not donate a different value, title, reason, date,
location, material, breed, activity, or list member. Before choosing A, point
to the candidate's own words that fill the exact requested slot. If those words
answer only a broader or different question, choose B even when another local
utterance answers the user's question.

Choose B when the same words name another role, subject, timeframe, population
or kind; when the needed role is only guessed from topic; or when the utterance
does not identify the requested answer. A nearby compatible value is not
enough, and neither is a value stated only before or after the candidate.

Return exactly one label and nothing else:
A = candidate fills the frozen answer slot and kind
B = candidate has a different or missing value role)TXT";

// Repeats the slot-and-kind limit so that the retry does not reopen the action decision.
inline constexpr std::string_view kSpeakerValueRetryNote =
    "\n\nYour previous value-role label was malformed. Return exactly A or B after checking only whether the "
    "candidate fills the frozen answer slot and kind.";

// Separates a missing attribution from a missing passage: text was found, but its speaker was not
// established.
inline constexpr std::string_view kSpeakerUnattributed =
    "The passage was found, but it could not be attributed to the requested speaker.";
// Names both checks, so it is true only once the action label and the value label have each come
// back A.
inline constexpr std::string_view kSpeakerActionReason =
    "An isolated action check and value-role check accepted one exact canonical utterance.";

// Withholding the question, date and candidate keeps a matching topic or value from swaying the
// comparison. UNKNOWN is a real third result: two mentions of "the weekly meeting" are generic and
// do not become SAME because their words match.
inline constexpr std::string_view kIdentityPrompt =
    R"TXT(You compare two short identity mentions. You see no question, transcript, date, number or answer candidate. Decide only whether they identify the same named person, organisation, product, project, document, technology or topic.

Choose SAME for the same proper name across scripts, ordinary transliteration, possessive grammar or an unambiguous short/long form, such as Marina and Марина. Choose DIFFERENT for distinct named identities such as Marina and Priya. Choose UNKNOWN when either phrase is generic, names only an event type, or the equivalence is ambiguous. Similar meetings, roles or value kinds never make two identities the same.

Reply with exactly one JSON object and no prose:
{"decision":"SAME|DIFFERENT|UNKNOWN","reason":"one short sentence"})TXT";

// Restates that just the two identities count, so the retry brings in no further context.
inline constexpr std::string_view kIdentityRetryNote =
    "\n\nYour previous identity comparison was malformed. Compare only these two identities and return one "
    "complete JSON object.";
// Concerns the step before any comparison: without exactly one canonical subject, there is no
// single identity to compare.
inline constexpr std::string_view kIdentityNotOne =
    "The repaired quotation could not be bound to one canonical subject identity.";
// Reports that no identity judgement was established, which is weaker than saying the subjects
// differ.
inline constexpr std::string_view kIdentityUnverified = "The repaired quotation's subject identity could not be verified.";
// "Different or unresolved" fits both DIFFERENT and UNKNOWN, so an ambiguous match is worded as a
// refusal too.
inline constexpr std::string_view kIdentityDifferent =
    "The repaired quotation belongs to a different or unresolved subject.";

// Proposes a candidate without judging it, which is why the reply has no decision or reason field.
// An empty quote means nothing was found. Copying a complete sentence exactly keeps the result
// comparable with the dialogue text. For a question about a session's length, a sentence giving
// its refresh interval is the wrong property even though both are durations.
inline constexpr std::string_view kScalarSelectPrompt =
    R"TXT(Select the single best exact transcript quote for a scalar question. Choose the quote whose value directly fills the requested property or event. A refresh, review or retry interval, downstream consequence, aggregate, component, value for another property, or value for another event is not the requested value. Copy one complete sentence exactly from the shown canonical dialogue. If no direct quote exists, return an empty string. Do not explain or classify the quote; later independent audits own every semantic decision.

Reply with exactly one JSON object and no prose:
{"quote":"one exact sentence or empty"})TXT";

// Claims three things: the candidate differs from the earlier one, comes from the same recording,
// and passed the relation audits. It is accurate only after those audits, not straight after
// selection.
inline constexpr std::string_view kScalarRecoveredReason =
    "Recovered a different literal scalar candidate from the same recording and passed every ordinary relation "
    "audit.";

}  // namespace corvalune::discover::recovery_texts
