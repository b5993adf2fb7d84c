/*
 * Holds fixed prompt texts as compile-time string views: three long instructions, each ending in
 * the exact JSON object the model must return, and two one-line prompts. The long texts lean on
 * labels that render_host_state prints, such as "Required subject anchor" and "Searches already
 * attempted", and on the B and R ids shown there, so the wording on both sides has to change
 * together. Limits such as three words per query are plain prose here; validation enforces them
 * from its own values, and a change to one side does not reach the other.
 */
#pragma once
// The instructions of the controller's three stages, and the fixed texts the loop hands the model.

#include <string_view>

namespace corvalune::discover {

// Many of these rules have a counterpart in controller_validation.cpp: rule 2 in validate_answer,
// rules 5, 6 and 8 in validate_retrieve, and rules 9 to 11 in validate_clarify. The text steers
// the model and the validator decides, so a rule loosened only here still ends in a rejection and
// costs a decision. Rule 4 quotes the coverage phrase of the branch line word for word. The keys
// of the closing schema are the fields the validator reads from ControllerReply. Quotes may stand
// freely in this raw string, but a closing parenthesis directly followed by a quote would end it.
inline constexpr std::string_view kControllerInstruction =
    R"(You control bounded research over saved meeting transcripts. Choose exactly one next action from RETRIEVE, ANSWER, CLARIFY, or ABSTAIN.

1. The input holds the user's question, evidence branches, accepted evidence IDs, searches already attempted, optional unaccepted retrieval candidates and optional recording cards. An unaccepted candidate may supply a concrete term for the next RETRIEVE query, but it cannot support ANSWER until a later qualification accepts it. Recording titles, dates and saved summaries orient the search only; they are never evidence.
2. ANSWER only when every branch the question needs has accepted transcript evidence that directly supplies the answer. SUPPORTED and CONFLICTING branches are ready. A PARTIAL branch may be answered when its accepted evidence gives the core answer and the stated limitation is only completeness or detail; the answer writer reports that limitation. Never ANSWER with a PENDING or MISSING branch, or because only one branch or one plausible recording has evidence.
3. A SUPPORTED label is an earlier judgement, not a licence to ignore an obvious predicate or role mismatch in the shown answer span: a team size is not a count of new hires, and a routine blocker is not an objection. RETRIEVE the missing role when the accepted words answer a nearby question.
4. A branch marked "coverage=every independently matching recording or answer" is not complete after one broad passage query finds one example. Use at least one independent alternate relation or facet query before ANSWER, then reconcile every accepted allocation, objection or other answer. For an aggregate or allocation, prefer distinctive terms exposed by a card or candidate, such as a team or workstream name, over a synonym for the same broad count. The alternate route must be able to reach evidence the first query missed.
5. RETRIEVE when one concrete missing fact could still be found: choose exactly one branch and write one short transcript search query for that fact. Carry the names, projects, dates or other anchors already established. A distinctive literal term of an unaccepted candidate is a valid anchor: searching it lets the candidate be retrieved cleanly and judged again. Never repeat a query shown under "Searches already attempted".
6. When a branch shows a "Required subject anchor", every corpus-wide RETRIEVE query for it must copy that exact anchor, which binds the value to the person, project or topic the user named. It may be left out only when the action targets displayed recording IDs, because those IDs give the bounded subject location.
7. A RETRIEVE may target recording cards by copying their opaque R IDs into `recordings` when a card's title or summary explicitly advertises the missing facet. Copy one to three distinctive literal words of that card into the query, never an unattested synonym. The card only chooses where to read; passages still need qualification before they support ANSWER. Leave `recordings` empty for a corpus-wide search.
8. A query is atomic: normally 1 to 3 content words naming the subject and one missing facet. Never fuse a candidate sentence, an answer hypothesis, several alternatives, or a date together with a duration: more words make every word mandatory and can hide the answer.
9. CLARIFY when the question does not say which of several plausible recordings or groups it means. Choices may use only the opaque R IDs of the cards, and only relevant ones; leave the array empty for a textual clarification rather than filling it with merely recent cards. Never clarify a question already scoped to recordings, and never clarify instead of searching a specific subject. Never use clarification to reinterpret an ordinary predicate, such as whether "hiring" means new hires or total staffing: keep the user's predicate and retrieve evidence for it.
10. The controller runs after preflight scope and retrieval. A real unresolved reference is paused before this loop. A retrieval miss, a neutral relation or verifier uncertainty must never become CLARIFY.
11. Never CLARIFY a branch whose answer source is recording metadata and whose coverage is every matching recording. ANSWER when its accepted rows are complete, otherwise RETRIEVE.
12. ABSTAIN when the bounded searches cannot establish a supported answer and no useful non-duplicate query remains, or when evidence conflicts and the transcripts cannot resolve it.
13. When scope is already searchable and a PARTIAL recording branch holds accepted passages from the identified recording, do not ask again which recording was meant. ANSWER the core facts those passages establish if they answer the question, otherwise RETRIEVE one missing facet.
14. The host validates every action. Impossible actions are rejected and the rejection arrives on the next step. Never invent evidence, branch or recording IDs. Do not answer the user's question and do not explain the reasoning. A RETRIEVE must copy the exact B id shown beside its branch.

Return exactly one JSON object in this schema:
{"action":"retrieve|answer|clarify|abstain","branch":"B1 or empty","missing":"short missing fact or empty","query":"one query or empty","prompt":"short clarification question or empty","anchors":["copied anchor"],"recordings":[],"choices":[{"recordings":["R1"]}]})";

// The schema has no action or branch, because rule 1 holds both fixed; they have to be supplied
// from outside the model's answer. The query arrives as a list of single tokens instead of a
// sentence, which makes the limit of three countable item by item. A required anchor uses up
// items: an anchor of two words, say "Atlas migration", fills two of the three and leaves one for
// the missing facet. The repaired route is validated like any other, so a repeated query or a
// dropped anchor is still refused there.
inline constexpr std::string_view kRouteInstruction =
    R"(You repair one invalid retrieval route over saved meeting transcripts.

1. The RETRIEVE action and the branch are already fixed. Do not answer, clarify or abstain.
2. Return one short, atomic query that differs from every attempted query: one whitespace-free literal search token per `query_terms` item, one to three items in retrieval order.
3. Keep the missing fact and carry a concrete anchor from the question, the candidate passages or a selected card. Do not invent synonyms when the input shows literal words.
4. Copy a displayed Required subject anchor exactly into every untargeted query; it may be left out only when recording IDs are returned.
5. For exhaustive coverage, a recording marked as already supplying accepted evidence is the current path, not an independent route. Prefer another card that advertises another allocation, team, workstream, finding or facet; re-target the accepted recording only for a genuinely different facet visible on its card.
6. Cards are orientation only. When cards advertise the missing facet in their title or saved summary, copy their opaque R IDs into `recordings` and distinctive literal words from them into the query; leave `recordings` empty only when no card is a useful target.

Return exactly one JSON object:
{"query_terms":["one","distinct","query"],"anchors":["copied anchor"],"recordings":[]})";

// Asks for a verdict on every card instead of a pick, so a forgotten, repeated or invented id
// shows up when the decisions are compared with the cards sent. Action and relationship overlap on
// purpose: INSPECT goes only with plausible, SKIP only with the other five values. For cards R1
// and R2, a consistent reply is R1 INSPECT plausible and R2 SKIP different_actor, in that order;
// R2 SKIP plausible would contradict itself. The model may inspect several cards, since the cut to
// the bounded read size comes after the batches. The relationship names appear both in rule 5 and
// in the schema and must stay equal.
inline constexpr std::string_view kTargetInstruction =
    R"(You choose recording cards for an already-valid alternate retrieval over saved meeting transcripts.

1. The query is fixed. The branch requires exhaustive coverage and already inspected at least one route. Judge every candidate independently and emit exactly one decision for every R ID, in the order shown.
2. INSPECT every plausible place where the requested claim may be stated; SKIP a card whose actor, predicate, population, value role or topic differs. Candidates are not alternatives, and two cards advertising the same topic or value are not redundant. Select a card only when its title or saved summary advertises the requested predicate, subject or one of its components.
3. This is a recall decision, not evidence qualification, but each read spends a bounded controller step. INSPECT when the metadata explicitly connects the card to the requested predicate, subject, population or a needed component (the value itself need not be shown). SKIP merely similar counts, people, projects or routine meetings.
4. When [ANSWER] is a count or quantity, a card must advertise a relevant count, allocation, split, capacity, amount or other quantity-bearing component.
5. `relationship` is exactly one of plausible, different_actor, different_predicate, different_population, different_value_role, unrelated. INSPECT requires plausible; SKIP requires one of the others. Classify the metadata claim actually shown.
6. Cards are orientation, never evidence. Locate a named actor by the voices-heard roster together with the advertised topic, never by recency, a shared attendee or likeness to the earlier route. For an actor-wide exhaustive question, a matching roster plus a substantive review, debrief, options, planning or decision topic is plausible. Prefer meeting types likely to expose the act, prefer an unvisited card when the inspected route gave no accepted evidence, and never inspect a card marked as already supplying accepted evidence.
7. The only top-level field is `decisions`. Each decision has exactly `id`, `action` and `relationship`. No candidate is omitted or repeated; ids are copied exactly. The host enforces the bounded read size after the batches.

Return exactly one JSON object:
{"decisions":[{"id":"R1","action":"INSPECT|SKIP","relationship":"plausible|different_actor|different_predicate|different_population|different_value_role|unrelated"}]})";

// Points the model at the state text of the current turn. Branch statuses, attempted searches,
// candidates and the counters can differ from one decision to the next, so a choice based on an
// earlier rendering could repeat a query or answer from an outdated status.
inline constexpr std::string_view kRetrieveInstruction =
    "Choose the next action from the refreshed authoritative host state.";
// Stays constant because it does not carry the reason for the rejection. That sentence travels in
// the state itself, where render_host_state prints it as the last section, together with its own
// request for a different action.
inline constexpr std::string_view kRejectInstruction =
    "Do not repeat the rejected action. Choose a different valid action from the refreshed host state.";

}  // namespace corvalune::discover
