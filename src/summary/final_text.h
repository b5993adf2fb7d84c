#pragma once
// The text work around summary prompts and answers: how turns are shown to the model, the transcript's
// script and language, reading a Markdown answer into headings and points with transcript references,
// the language check, writing points back as Markdown, re-spelling speakers' names, and the plain-line
// form of a stored summary. Pure functions: nothing here touches the store or the model.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language_detection/language_detection.h"
#include "summary/store.h"
#include "summary/templates.h"

namespace corvalune::summary_final {

using Turn = summary::TranscriptLine;
using summary_templates::Section;

// What the language detector says about a text.
using DetectedLanguage = language_detection::DetectedLanguage;
using LanguageDetector = language_detection::Detector;

// CLD2's language with the script it is written in; sure only when CLD2 calls it reliable.
std::optional<DetectedLanguage> read_text_language(std::string_view text);


// A parsed summary answer.
struct ExtraHeading {
  std::string heading;
  std::vector<std::string> points;
  bool operator==(const ExtraHeading&) const = default;
};
struct SummaryPoints {
  std::vector<std::string> loose;
  std::vector<std::vector<std::string>> sections;  // one list per template section
  std::vector<ExtraHeading> extra;
  bool operator==(const SummaryPoints&) const = default;
};

std::string label_of(const Turn& turn);
// "two" … "six" for 2 to 6, else empty.
std::string number_word(std::size_t n);
// The number word for 2 to 6, else decimal digits.
std::string count_text(std::size_t n);

std::optional<std::string> dominant_script(const std::vector<Turn>& turns);
std::optional<std::string> dominant_script_of_texts(const std::vector<std::string>& texts);
std::string strip_bracketed(std::string_view text);
// `detector` is read_text_language in the application; with an empty one every language reads as unknown
// and only the script is checked.
std::optional<std::string> detect_language(const std::vector<Turn>& turns,
                                           const LanguageDetector& detector = read_text_language);
std::optional<std::string> detect_language_of_texts(const std::vector<std::string>& texts,
                                                    const LanguageDetector& detector = read_text_language);
std::string language_line(const std::vector<Turn>& turns, std::size_t sections, bool custom,
                          const LanguageDetector& detector = read_text_language);
std::string language_phrase(const std::optional<std::string>& script, const std::optional<std::string>& language);

std::string speaker_list(const std::vector<Turn>& turns);
std::string heading_lines(const std::vector<Section>& sections);
std::string cap_sentence(const std::vector<Section>& sections);
// The "- rule" lines of the sections, then the shape rule's line when there is one.
std::string rule_lines(const summary_templates::Template& chosen);

struct RenderedPart {
  std::string text;
  std::vector<std::int64_t> references;  // label Tk stands for the k-th
};
RenderedPart render_part(const std::vector<Turn>& turns);

std::string rewrite_references(std::string_view line, const std::vector<std::int64_t>& turn_references,
                               const std::vector<std::int64_t>& accepted);
std::optional<std::string> strip_bullet(std::string_view trimmed_line);
SummaryPoints parse_reply(std::string_view answer, const std::vector<Section>& sections,
                          const std::vector<std::int64_t>& turn_references,
                          const std::vector<std::int64_t>& accepted);
std::vector<std::int64_t> collect_references(const std::vector<std::string>& points);
// None when the points are in the expected language, else the phrase naming it.
std::optional<std::string> check_language(const SummaryPoints& points, const std::optional<std::string>& script,
                                          const std::optional<std::string>& language);
std::string render_summary(const SummaryPoints& points, const std::vector<Section>& sections);
std::vector<std::string> interleave_points(const std::vector<std::vector<std::string>>& lists, std::size_t limit);
std::string respell_names(std::string_view text, std::string_view speakers);

// Lines split at "\n" with a trailing "\r" dropped.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace corvalune::summary_final

namespace corvalune::summary {

// A stored summary as plain lines: no references, no heading marks; bullets kept.
std::string summary_lines(std::string_view text);

}  // namespace corvalune::summary
