/*
 * Holds the wording that turns a transcript into a summary and the summary into a title. kFill
 * works on turns and asks for labels like [T3]; kFinal and kMerge work on its condensed points and
 * expect references like [#123456], so the labels have to be rewritten in between. kFinal joins
 * the notes of all parts at once, while kMerge handles the points of a single heading. The slots
 * carry no names and are filled by position, in the order noted above each text, so moving one
 * changes which value lands where.
 */
#pragma once
// The fixed instruction texts of the final summary and the title. Each "{}" takes the next value.

#include <string_view>

namespace corvalune::summary_final::prompts {

// Fits the PARTS slot, the first in kFill, and takes the number of parts itself: with 3 it reads
// "in 3 consecutive parts". In kFill that slot is followed directly by "Write every bullet", so
// the blank line at the end here is what separates the two; an empty PARTS leaves the prompt well
// formed too. The sentence tells the model that other parts exist and are merged later, so that it
// neither treats a part as the whole meeting nor tries to fill in what lies outside it.
inline constexpr std::string_view kPartsSentence =
    "The transcript reaches you in {} consecutive parts, one per request, and the parts are merged afterwards; "
    "summarize only the part you are given.\n\n";

// PARTS, SC, HL, HF, HEADINGS, CAPS, RULES.
inline constexpr std::string_view kFill =
    "Summarize a meeting transcript. Each turn is tagged with a label and who spoke: <turn id=\"T3\" "
    "speaker=\"Name\">what they said</turn>.\n\n{}Write every bullet in the language used by the transcript. Do "
    "not translate it. Only the {} heading lines below are {}. In mixed-language speech, keep names and borrowed "
    "technical terms as written and use the transcript's main language for connecting words.\n\nSort what the "
    "transcript contains under these headings, {} whatever language the transcript is in. Leave out any heading "
    "that would have nothing under it, and write nothing in its place:\n\n{}\n\n{} Most important first under each "
    "heading. Under each heading write short bullets, one fact per bullet, about fifteen words. Write each bullet "
    "as one short sentence in the third person that names its speaker and restates the fact in your own words — "
    "never a copied turn, and never \"said\", \"stated\", \"mentioned\", \"proposed\" or \"asked\". Name both "
    "speakers where two settled it. Each fact names something the text actually contains: a decision, a number, a "
    "date, a name. Each fact appears once, under the one heading that fits it best. End every bullet with the "
    "label of the turn it comes from, like [T3], or [T3, T5] where two turns carry it. A bullet without a label is "
    "not written.\n\n{}- Something is settled only when one person proposed it and another accepted, or when a "
    "person announced a choice. A suggestion, an offer, or something a person could or might do is not settled and "
    "is not written as if it were.\n- Something to do is for after the meeting and has an owner. A thing done "
    "during the call is not one.\n- A question left unanswered or put off is still open.\n- Write the substance, "
    "never that a topic was discussed, raised or talked about. A bullet that could describe any meeting is not "
    "written.\n- Summarize answers, not questions. Length is not importance. A long setup can carry nothing; a "
    "one-sentence reply can carry everything.\n- Say agreed only where more than one speaker actually assented, and "
    "name them.\n- Attribute only to the speakers listed above the transcript, spelled exactly as given. Never name "
    "anyone else as a speaker, and never move what one said to another. A speaker labelled Speaker is "
    "unidentified: write it unattributed and never guess from nearby lines.\n- Skip greetings, thanks, small talk "
    "and introductions. Write fewer bullets rather than filling space.\n\nStart at the first heading. Do not "
    "introduce the summary.";

// HF, HEADINGS, CAPS, MERGE, RULES, SC, HL.
inline constexpr std::string_view kFinal =
    "You are given notes on consecutive parts of one meeting transcript, in order, already sorted under the "
    "headings below. Every point ends with references like [#123456] to the transcript. Write the summary of the "
    "whole meeting from these notes under the same headings, {} whatever language the notes are in. Leave out any "
    "heading that would have nothing under it, and write nothing in its place:\n\n{}\n\n{} Most important first "
    "under each heading. Under each heading write short bullets, one fact per bullet, about fifteen words: one "
    "short sentence in the third person that names its speaker — never \"said\", \"stated\", \"mentioned\", "
    "\"proposed\" or \"asked\". Name both speakers where two settled it. Each fact appears once in the whole "
    "summary, under the one heading that fits it best; a fact the notes filed under two headings goes under one. A "
    "proposal in one part and its acceptance in a later one is one settled point naming both speakers. Where a "
    "later part supersedes an earlier one, keep only what held. {}\n\n{}- Something is settled only when one person "
    "proposed it and another accepted, or when a person announced a choice. A suggestion, an offer, or something a "
    "person could or might do is not settled and is not written as if it were.\n- Something to do is for after the "
    "meeting and has an owner. A thing done during the call is not one.\n- A question left unanswered or put off is "
    "still open.\n- Write the substance, never that a topic was discussed, raised or talked about.\n- Keep each "
    "point's own language. Do not translate the notes; only the {} heading lines are {}. Keep names and borrowed "
    "technical terms as written.\n- Keep every reference exactly as written and end every bullet with the "
    "references of the notes it comes from. A bullet without a reference is not written. Add nothing the notes do "
    "not contain.\n\nStart at the first heading. Do not introduce the summary.";

// Heading, rule, cap.
inline constexpr std::string_view kMerge =
    "You are given points written under the heading \"{}\" of a meeting summary, taken from consecutive parts of "
    "one transcript, in order. {}\n\nKeep at most {} points, most important first. Points that state the same fact "
    "become one point carrying every reference of both. Where a later part supersedes an earlier one, keep only "
    "what held. A proposal in one part and its acceptance in a later one is one settled point naming both speakers. "
    "Keep each point's own language; do not translate. Keep every reference exactly as written, like [#123456], "
    "and end every point with its references; a point without a reference is not written. Add nothing the points "
    "do not contain.\n\nAnswer with the points only, one per line, each starting with \"- \". No heading and no "
    "introduction.";

// Has no slots and can be sent as written. It works from the summary, not the transcript, so a
// summary has to exist first, and the title takes over the language of that summary. The demand
// for the title alone matters because a quotation mark, a closing full stop or an explanation in
// the reply would otherwise end up beside the name. The length of two to six words is only a
// request to the model; nothing in this text enforces it, so code that needs a hard limit must
// apply its own. The other party is named only where the summary makes it obvious, which
// discourages guessed names.
inline constexpr std::string_view kTitle =
    "You name a meeting recording. You are given a summary of what was discussed.\n\nReply with a title of two to "
    "six words naming the subject and, where the summary makes it obvious, who it was with. No quotation marks, no "
    "punctuation at the end, no explanation — the title alone.\n\nWrite it in the language the summary is written "
    "in.";

}  // namespace corvalune::summary_final::prompts
