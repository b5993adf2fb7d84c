#pragma once
// An answer is written in the language of the question as the user typed it. This holds the host's
// language tests (the question's language anchor, whether a text is in another language), the one
// presentation-only rewrite of a finished answer whose evidence decisions stay frozen, the host's check
// that the rewrite kept every line's shape, citations and numbers, and the independent equivalence audit
// that must accept it before it replaces the answer. Any failure keeps the answer as it was.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discover/answer/answer_lines.h"
#include "discover/planning/scope_phrase.h"

namespace corvalune::discover {

struct RunContext;

// CLD2 through the language detection module, with the stop-word table's names ("Mandarin" for Chinese).
const LanguageDetection& answer_language_detection();

// The script most letters of the text are written in (citations ignored): at least 2 letters and three
// fifths of all counted letters, else none.
std::optional<std::string> dominant_script(std::string_view text);

// The language whose stop words the text's words hit most (at least 2 and more than the runner-up; one
// lone hit only when `single_anchor` is on and detection agrees).
std::optional<std::string> stop_word_language(std::string_view text, bool single_anchor,
                                              const LanguageDetection& detect = answer_language_detection());

struct LanguageAnchor {
  std::string label;  // the language's English name, or the fixed "same language as …" text
  std::string filtered_question;
  std::string script;
  std::optional<std::string> language;
  bool operator==(const LanguageAnchor&) const = default;
};
inline constexpr std::string_view kUnsettledLanguageLabel =
    "the same language as the exact user question below";

std::optional<LanguageAnchor> question_language_anchor(
    std::string_view question, bool single_anchor,
    const LanguageDetection& detect = answer_language_detection());
// True when the text is judged written in another language than the question.
bool differs_from_anchor(const LanguageAnchor& anchor, std::string_view text, bool single_anchor,
                         const LanguageDetection& detect = answer_language_detection());

// Every cited branch is supported (or partial with coverage all while partial rewrites are on).
bool language_rewrite_allowed(const RunContext& run, std::span<const AnswerLine> lines);
// "- B{n} status=…; answer_kind=…; judgement constraint: …" per branch with a status reason.
std::string judgement_constraints(const RunContext& run);
// (system prompt, user message) of the stage "synthesis-language-retry".
std::pair<std::string, std::string> language_rewrite_note(const LanguageAnchor& anchor,
                                                          std::string_view question,
                                                          std::string_view frozen_answer,
                                                          std::string_view constraints);
// Same count of lines and, line by line, bullet, supported, evidence keys and number tokens.
bool rewrite_keeps_roster(std::span<const AnswerLine> frozen, std::span<const AnswerLine> rewritten);

std::string equivalence_audit_message(std::span<const AnswerLine> frozen,
                                      std::span<const AnswerLine> rewritten, std::string_view constraints);
// Accepts only an exact roster, a "keep" decision and every dimension "same".
Result<void> audit_language_equivalence(std::size_t frozen_lines, std::string_view reply);

// The pass over the writer's final answer: one rewrite when the answer is in another language than the
// question, adopted only when the host checks and the equivalence audit accept it.
void run_language_pass(RunContext& run, AnswerDraft& answer, std::size_t finding_count,
                       std::span<const std::string> allowed_keys, std::span<const MemberRow> finding_rows,
                       const LanguageDetection& detect = answer_language_detection());

}  // namespace corvalune::discover
