/*
 * Holds the wording sent to the language model for two modes, each worked in two steps. In summary
 * mode one pair of texts condenses a closed span and kMergeSystem joins the results with the
 * recent turns; in agenda mode a second pair gathers evidence from a span and kAgendaReduceSystem
 * judges progress from it. The short blocks at the end are appended one after another to form the
 * user text of the second step. Slots are filled by position in running.cpp, so a slot that is
 * added, dropped or moved needs the same change in the arguments there.
 */
#pragma once
// The fixed instruction texts of live assistance passes. Each "{}" takes the next value.

#include <string_view>

namespace corvalune::summary::live_prompts {

// AGENDA.
inline constexpr std::string_view kNotes =
    "Notes written before this meeting. Nobody said them aloud. Use them only to judge what matters; never "
    "quote them, never attribute them, and never make one a point:\n\n{}\n\n";

// SC, HL, HF, HEADINGS, RULES.
inline constexpr std::string_view kSpanSystem =
    "Summarize one span of a meeting transcript. Each turn is tagged with a label and who spoke: <turn "
    "id=\"T3\" speaker=\"Name\">what they said</turn>.\n\nWrite every bullet in the language used by the "
    "transcript passage you summarize. Do not translate it. Only the {} heading lines below are {}. In "
    "mixed-language speech, keep names and borrowed technical terms as written and use the passage's main "
    "language for connecting words.\n\nSort what the span contains under these headings, {} whatever language "
    "the transcript is in, and leave out any heading that would have nothing under it:\n\n{}\n\nUnder each "
    "heading write short bullets, one fact per bullet, about fifteen words. Write each bullet as one short "
    "sentence in the third person that names its speaker and restates the fact in your own words — never a "
    "copied turn, and never \"said\", \"stated\", \"mentioned\", \"proposed\" or \"asked\". Name both speakers "
    "where two settled it. Each fact names something the text actually contains: a decision, a number, a date, "
    "a name. Each fact appears once, under the one heading that fits it best. End every bullet with the label "
    "of the turn it comes from, like [T3], or [T3, T5] where two turns carry it. A bullet without a label is "
    "not written. At most eight bullets in all.\n\n{}- Summarize answers, not questions. Length is not "
    "importance. A long setup can carry nothing; a one-sentence reply can carry everything.\n- Say agreed only "
    "where more than one speaker actually assented, and name them.\n- Attribute only to the speakers listed "
    "above the transcript, spelled exactly as given. Never name anyone else as a speaker, and never move what "
    "one said to another. A speaker labelled Speaker is unidentified: write it unattributed and never guess "
    "from nearby lines.\n- Skip greetings, thanks and introductions. Skip anything that could describe any "
    "meeting. Write fewer bullets rather than filling space.\n\nStart at the first heading. Do not introduce "
    "the summary.";

// NOTES, language line, speakers, first minute, last minute, rendered turns.
inline constexpr std::string_view kSpanUser =
    "{}{}Speakers in this transcript: {}\n\nTranscript, minutes {}-{}:\n\n{}\n\nSummarize this span.";

// HF, HEADINGS, CAPS, MERGE, SC, HL.
inline constexpr std::string_view kMergeSystem =
    "You are given summaries of consecutive spans of one meeting, in order, then the most recent transcript no "
    "span covers yet, as labelled turns. Merge them into one summary under these headings, {} whatever "
    "language the material is in, leaving out any heading that would have nothing under it:\n\n{}\n\nMost "
    "important first under each heading — the window shows only the first few. {} One fact per bullet, about "
    "fifteen words: one short sentence in the third person that names its speaker and restates the fact — "
    "never a copied turn, and never \"said\", \"stated\", \"mentioned\", \"proposed\" or \"asked\". "
    "{}\n\nPreserve the language of each source fact. Do not translate the span summaries or recent "
    "transcript. Only the {} heading lines are {}. In mixed-language material, keep names and borrowed "
    "technical terms as written and use that fact's main language for connecting words.\n\nEvery span bullet "
    "ends with references like [#123456]; every recent-transcript turn carries a label like T3. When you keep "
    "a fact, keep its references exactly as written, and end a bullet taken from the recent transcript with "
    "its turn label, like [T3]. A bullet without a reference is not written.\n\nThe same rules hold, and hold "
    "for the recent transcript too, which reaches you unsummarized:\n\n- Summarize answers, not questions. A "
    "question answered in a later span is no longer open: keep the answer, not the question.\n- Keep the "
    "people, numbers and dates. Where a later span supersedes an earlier one, keep only what held.\n- "
    "Attribute only to the speakers listed, spelled exactly as given. Leave unattributed anything that arrived "
    "so.\n- Say agreed only where the text shows it. One exception, and only here: a proposal in one span and "
    "assent in a later one is an agreement, which only the merge can see.\n- Add nothing the material does not "
    "contain.\n\nStart at the first heading. Do not introduce the summary.";

// AGENDA, speakers, first minute, last minute, rendered turns.
inline constexpr std::string_view kAgendaMapUser =
    "Agenda (unspoken guidance, never transcript evidence):\n\n{}\n\nSpeakers in this transcript: "
    "{}\n\nTranscript, minutes {}-{}:\n\n{}\n\nRecord only what this span establishes about the agenda.";

// Has no slots and is sent as written; the agenda and the turns travel in kAgendaMapUser. In the
// second step the answer stands in for the turns of its span, which are not sent again, so a point
// wrongly marked done here could not be checked against them there.
inline constexpr std::string_view kAgendaMapSystem =
    "You are given an agenda and one span of a meeting transcript. Record only what this span establishes "
    "about that agenda, in at most six short bullets. Preserve the speakers, decisions, open questions, "
    "numbers and dates. Note relevant discussion outside the agenda. The agenda is unspoken guidance, not "
    "evidence: never claim it was said, never quote it as progress, and never mark an item done unless the "
    "transcript supports that. Add nothing.";

// Also without slots: the agenda reaches the model in the user text, under kAgendaHeading. The
// three inputs named at the start correspond to kAgendaHeading, kAgendaSpanBlock and the recent
// transcript under kRecentHeading, so the names should stay recognizable if either side is
// reworded.
inline constexpr std::string_view kAgendaReduceSystem =
    "You are helping somebody keep a meeting on track. You are given the agenda they wrote for it, compact "
    "evidence from closed spans, and the most recent transcript.\n\nThe agenda is also your instructions. If "
    "it says how it should be followed, follow it that way.\n\nReply with at most four short lines:\n- what "
    "the agenda asked for that has now been dealt with\n- what is still open\n- anything being discussed that "
    "the agenda did not ask for\n\nSay only what the evidence and transcript support. If the meeting has not "
    "touched the agenda at all, say that in one line and stop. Do not repeat the agenda back. Do not invent "
    "progress.";

// Takes the span index, its first and last minute and the condensed text. The index counts from 0,
// so the record with index 2 opens with "Span 2 (minutes 20-30):". The closing blank line is the
// only separation between blocks, since they are appended with nothing in between.
inline constexpr std::string_view kSpanBlock = "Span {} (minutes {}-{}):\n{}\n\n";
// Takes the same four values as kSpanBlock, in the same order; the word "evidence" is the one
// kAgendaReduceSystem uses for this material.
inline constexpr std::string_view kAgendaSpanBlock = "Agenda evidence from span {} (minutes {}-{}):\n{}\n\n";
// Lists the speakers of the recent turns alone. It is left out together with kRecentHeading when
// no turn is recent.
inline constexpr std::string_view kRecentSpeakers = "Speakers in the recent transcript: {}\n\n";
// Joined by plain concatenation, not formatted, so a brace here would appear as typed. It ends in
// one newline, which puts the first turn directly below; the caller adds the blank line after the
// turns.
inline constexpr std::string_view kRecentHeading = "Most recent transcript, not yet covered by a span:\n";
// Closes the user text of the merge, after the spans and the recent turns.
inline constexpr std::string_view kMergeAsk = "Write the running summary.";
// Opens the user text of the second agenda step with the same label that kAgendaMapUser gives the
// agenda, so both steps present it as guidance. The agenda goes in as a value, so braces written
// in it are not read as slots.
inline constexpr std::string_view kAgendaHeading = "Agenda (unspoken guidance, never transcript evidence):\n\n{}\n\n";
// Closes the user text of the second agenda step, whose reply becomes the new text without further
// rewriting.
inline constexpr std::string_view kAgendaAsk = "How is the meeting tracking its agenda?";

}  // namespace corvalune::summary::live_prompts
