#pragma once
// The lines of a Discover answer and the host's text operations on them: reading the writer's reply into
// cited lines (only allowed keys survive; a key standing for a whole recording only on a line that names
// one of that recording's facts), taking finding ids back out of a reply, how much of a finding a line
// repeats, and the clean-ups that drop redundant, contained or unsupported lines. Nothing here calls the
// model.

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sentence.h"
#include "discover/run/exhaustive_state.h"

namespace corvalune::discover {

struct RunContext;

struct AnswerLine {
  std::string text;
  std::vector<std::string> evidence_keys;
  bool supported = false;
  bool bullet = false;
  // Written by the host from accepted facts alone (a verified quotation, finding, result or recording
  // field), so no model check is needed to show it as supported. Not part of what is shown, so equality
  // leaves it out.
  bool accepted_fact = false;
  // Why a cited line is shown unverified, as the host's sentence for it; empty for a checked line or one
  // that cites nothing. Each line keeps its own, so an answer with several such lines says why of each;
  // equality leaves it out, as it compares what the lines say.
  std::string reason = {};
  // The reason as its template and the words it quotes, when it quotes any (so a page translates it).
  base::Sentence reason_sentence = {};
  // The checked line this one rewrites into the question's language, when the rewrite is shown unverified
  // (it does not read as saying what that line says): shown beside it. Empty otherwise.
  std::string rewrites = {};
  bool operator==(const AnswerLine& other) const {
    return text == other.text && evidence_keys == other.evidence_keys && supported == other.supported &&
           bullet == other.bullet;
  }
};

struct AnswerDraft {
  std::string text;
  std::vector<AnswerLine> lines;
  bool operator==(const AnswerDraft&) const = default;
};

// The display text: line texts joined by "\n", bullets written "- " and the text.
std::string sentence_texts(std::span<const AnswerLine> lines);
AnswerDraft make_draft(std::vector<AnswerLine> lines);
// The answer lines' texts in order.
std::vector<std::string> answer_line_texts(std::span<const AnswerLine> lines);

// Evidence references (E, e, Cyrillic Е or е not after a letter or digit, then ASCII digits not followed by
// a letter), each key "E" + digits once, in order of first appearance; inside brackets or not.
std::vector<std::string> evidence_refs_in_text(std::string_view text);

// The model's answer text as cited lines; never fails.
AnswerDraft parse_answer_draft(const RunContext& run, std::string_view text,
                               std::span<const std::string> allowed_keys);

// Finding ids ([F1], {F2}, and lists such as [F1, F2]) with a number from 1 to `findings` taken out of
// every line, the lines re-spaced and blank ones dropped; with no findings the reply is unchanged.
std::pair<std::string, std::set<std::size_t>> strip_finding_ids(std::string_view reply, std::size_t findings);

// The share of `part`'s words found in `whole` in order (single precision, 0 for a part without words).
float ordered_word_coverage(std::string_view part, std::string_view whole);
// The rows no supported line citing the row's key repeats whole (coverage 1.0), in input order.
std::vector<MemberRow> uncarried_findings(std::span<const MemberRow> rows, std::span<const AnswerLine> lines);
// Drops supported lines that only repeat findings earlier lines already cover (coverage 0.8); bullets
// renumbered.
void drop_redundant_lines(std::vector<AnswerLine>& lines, std::span<const MemberRow> rows);
// Drops supported lines whose words run whole inside a longer (or earlier, equally long) supported line
// citing every key they cite; bullets renumbered.
void drop_contained_lines(std::vector<AnswerLine>& lines);
void retain_supported_lines(std::vector<AnswerLine>& lines);
// The first line direct, every other a bullet.
void renumber_bullets(std::vector<AnswerLine>& lines);

// One line per non-blank quotation, in typographic quotes, citing its own key.
std::vector<AnswerLine> quote_answer_lines(std::span<const MemberRow> pairs);

// The lines as the language rewrite sees them: "- " for bullets, then " [E1][E4]" when cited.
std::string render_answer_lines(std::span<const AnswerLine> lines);
// Maximal runs of ASCII digits joined by single "." or "," that a digit follows.
std::vector<std::string> number_tokens(std::string_view text);

}  // namespace corvalune::discover
