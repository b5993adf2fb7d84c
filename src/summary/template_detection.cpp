// Automatic template detection. The first step ("describe") asks who met, why and how the meeting ran,
// with one to three phrases copied from the transcript or the invitation; an answer whose quotations are
// found nowhere is not believed (one more try, told to copy exactly). The second step ("choose") picks
// one template from that description, or none.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "summary/template_store.h"
#include "summary/template_texts.h"

namespace corvalune::summary_templates {
namespace {

// These limits count Unicode characters, not bytes. A transcript of up to 12000 characters is
// shown whole; a longer one is reduced to three pieces of at most 4000 each, plus the markers
// between them.
constexpr std::size_t kWholeLimit = 12000;
constexpr std::size_t kExcerptBudget = 4000;
constexpr std::size_t kDescriptionLimit = 600;

// This list and kFormats feed both the schema sent to the model and the check of its reply, so a
// value added here is offered and accepted together. Underscores become spaces before the value
// reaches the second prompt.
constexpr std::array<std::string_view, 9> kRelationships = {
    "team_members",       "manager_and_report",    "interviewer_and_candidate",
    "seller_and_prospect", "support_and_customer", "teacher_and_learners",
    "presenter_and_audience", "colleagues_across_teams", "other"};
constexpr std::array<std::string_view, 11> kFormats = {
    "round_of_updates",      "look_back_on_period", "planning_next_period", "one_to_one_conversation",
    "assessing_a_candidate", "selling_to_a_customer", "helping_a_customer", "teaching",
    "presentation",          "topical_discussion",  "other"};

std::size_t chars(std::string_view text) {
  return base::scalar_count(text);
}

// Cutting the decoded text keeps a multi-byte character from being split, which would leave
// invalid UTF-8 in the prompt.
std::string first_chars(std::string_view text, std::size_t limit) {
  const std::u32string scalars = base::decode_utf8(text);
  return base::encode_utf8(std::u32string_view(scalars).substr(0, std::min(limit, scalars.size())));
}

// The bounds on evidence are requested here, but detect does not rely on them: accepted_evidence
// applies its own limit, minimum length and lookup.
nlohmann::json describe_schema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"relationship", "purpose", "format", "evidence"}},
          {"properties",
           {{"relationship", {{"type", "string"}, {"enum", kRelationships}}},
            {"purpose", {{"type", "string"}, {"minLength", 1}, {"maxLength", 300}}},
            {"format", {{"type", "string"}, {"enum", kFormats}}},
            {"evidence",
             {{"type", "array"},
              {"minItems", 1},
              {"maxItems", 3},
              {"items", {{"type", "string"}, {"minLength", 2}, {"maxLength", 160}}}}}}}};
}

// The enum holds the ids of this one call, including "none", so the schema must be built after the
// list of candidates is complete.
nlohmann::json choose_schema(const std::vector<std::string>& ids) {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"template"}},
          {"properties", {{"template", {{"type", "string"}, {"enum", ids}}}}}};
}

// Both steps go through here and differ in stage, texts, schema and token limit. The low
// temperature keeps answers to the same meeting close to each other.
language_model::ModelOutcome ask_model(const DetectionModel& model, std::string_view stage, std::string system,
                                       std::string user, nlohmann::json schema, std::uint32_t max_tokens) {
  language_model::ModelPrompt prompt;
  prompt.system = std::move(system);
  prompt.user = std::move(user);
  prompt.output_schema = std::move(schema);
  prompt.max_tokens = max_tokens;
  prompt.temperature = 0.1F;
  prompt.stream = false;
  prompt.interactive = false;
  return model.generate(model.client, fmt::format("summary-{}-{}", stage, summary_final::next_request_number()),
                        prompt);
}

// The reply as JSON, or the text from its first "{" to its last "}".
std::optional<nlohmann::json> reply_json(const std::string& text) {
  if (auto whole = base::json::parse(text)) return *whole;
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  // A closing brace before the first opening one, as in "} {", would make the unsigned length
  // below wrap around.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (auto inner = base::json::parse(std::string_view(text).substr(open, close - open + 1))) return *inner;
  return std::nullopt;
}

bool one_of(const nlohmann::json& value, auto const& allowed) {
  // Reading a string from a value of another type throws, so the type is tested first.
  if (!value.is_string()) return false;
  const auto text = value.get<std::string>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

std::string underscores_to_spaces(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

// Quotes are removed as whole byte sequences because the curly ones take three bytes each in
// UTF-8. The loops peel nested layers, so “"hello"” becomes hello; the two ends are handled
// independently and quotes inside the phrase stay.
std::string strip_quotes(std::string_view text) {
  auto strip_front = [&] {
    for (std::string_view quote : {"\"", "“", "”"})
      if (text.starts_with(quote)) {
        text.remove_prefix(quote.size());
        return true;
      }
    return false;
  };
  auto strip_back = [&] {
    for (std::string_view quote : {"\"", "“", "”"})
      if (text.ends_with(quote)) {
        text.remove_suffix(quote.size());
        return true;
      }
    return false;
  };
  while (strip_front()) {}
  while (strip_back()) {}
  return std::string(text);
}

// The sources must already have passed through normalize_for_match, since only the phrase is
// normalized here. A reply of “We Ship  Friday” is searched for as "we ship friday" and found in
// "anna: we ship friday"; the phrase itself is kept with its own capitals for the second prompt.
std::vector<std::string> accepted_evidence(const nlohmann::json& evidence, const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  if (!evidence.is_array()) return out;
  for (const auto& element : evidence) {
    if (out.size() == 3) break;
    if (!element.is_string()) continue;
    const std::string phrase = strip_quotes(base::trim(element.get<std::string>()));
    const std::string normalized = normalize_for_match(phrase);
    // A single character would be found in almost any transcript and prove nothing.
    if (chars(normalized) < 2) continue;
    if (std::any_of(sources.begin(), sources.end(),
                    [&](const std::string& source) { return source.find(normalized) != std::string::npos; }))
      out.push_back(phrase);
  }
  return out;
}

}  // namespace

// Blank utterances are dropped, so a position in the result is not a position in the input. An
// absent or blank speaker gives the bare text without a colon.
std::vector<std::string> transcript_lines(const std::vector<summary::TranscriptLine>& utterances) {
  std::vector<std::string> lines;
  for (const auto& utterance : utterances) {
    const std::string_view text = base::trim(utterance.text);
    if (text.empty()) continue;
    const std::string_view speaker = utterance.speaker ? base::trim(*utterance.speaker) : std::string_view();
    lines.push_back(speaker.empty() ? std::string(text) : fmt::format("{}: {}", speaker, text));
  }
  return lines;
}

// Takes whole lines from start while they fit, counting one newline for each. With a budget of 10
// and lines of 4, 4 and 3 characters the total goes 5, then 10, and the third is left out. A start
// past the end, or a first line that does not fit, gives an empty text. The budget must be at
// least 1, because one is subtracted from it unsigned.
std::string excerpt_chunk(const std::vector<std::string>& lines, std::size_t start, std::size_t budget) {
  if (start >= lines.size() || chars(lines[start]) > budget - 1) return {};
  std::string out = lines[start] + "\n";
  std::size_t collected = chars(lines[start]) + 1;
  for (std::size_t i = start + 1; i < lines.size(); ++i) {
    const std::size_t size = chars(lines[i]);
    if (collected + size + 1 > budget) break;
    out += lines[i] + "\n";
    collected += size + 1;
  }
  return out;
}

std::string excerpt_of(const std::vector<std::string>& lines) {
  std::string whole;
  for (std::size_t i = 0; i < lines.size(); ++i) whole += (i ? "\n" : "") + lines[i];
  if (chars(whole) <= kWholeLimit) return whole;
  const std::size_t n = lines.size();
  const std::string head = excerpt_chunk(lines, 0, kExcerptBudget);
  // The middle piece starts four lines before the midpoint: 100 lines give index 46. Below 8 lines
  // the subtraction would wrap, so it starts at 0.
  const std::string middle = excerpt_chunk(lines, n / 2 >= 4 ? n / 2 - 4 : 0, kExcerptBudget);
  std::vector<std::string> tail;
  std::size_t total = 0;
  // The tail is collected backwards from the last line, so the very end of the meeting is kept
  // first; inserting at the front restores the spoken order. The decrement inside the condition
  // lets the unsigned index stop after 0.
  for (std::size_t i = n; i-- > 0;) {
    const std::size_t size = chars(lines[i]) + 1;
    if (total + size > kExcerptBudget) break;
    total += size;
    tail.insert(tail.begin(), lines[i]);
  }
  return fmt::format("{}[…]\n{}[…]\n{}", head, middle, fmt::join(tail, "\n"));
}

// Quotations and sources are both passed through this, so differences in case or spacing are
// forgiven but a changed word is not.
std::string normalize_for_match(std::string_view text) {
  return base::lower_case(base::collapse_white_space(text));
}

std::optional<std::string> detect(const DetectionModel& model, const std::vector<Template>& templates,
                                  const std::optional<std::string>& title, const std::optional<std::string>& description,
                                  const std::vector<summary::TranscriptLine>& utterances) {
  const std::string excerpt = excerpt_of(transcript_lines(utterances));
  // With nothing said there is nothing to quote, so no model request is made.
  if (base::is_blank(excerpt)) return std::nullopt;
  // Quotations are checked against the excerpt rather than the full transcript, because the
  // excerpt is all the model was shown.
  std::vector<std::string> sources = {normalize_for_match(excerpt)};
  if (title) sources.push_back(normalize_for_match(*title));
  if (description) sources.push_back(normalize_for_match(*description));

  const std::string shown_description =
      description && !description->empty() ? first_chars(*description, kDescriptionLimit) : "(none)";
  std::string meeting;
  std::vector<std::string> quoted;
  // The second attempt runs when the first reply was malformed or none of its quotations was
  // found. One accepted quotation is enough to end the loop.
  for (int attempt = 0; attempt < 2 && quoted.empty(); ++attempt) {
    std::string user = fmt::format("Invitation title: {}\nInvitation description: {}\n\nTranscript:\n{}",
                                   title.value_or("(none)"), shown_description, excerpt);
    if (attempt == 1) user += "\n\nCopy the evidence phrases character for character from the transcript or invitation.";
    const auto outcome = ask_model(model, "describe", builtin_text("detect.describe"), user, describe_schema(), 320);
    // A request that did not complete ends detection at once; only a completed but unusable reply
    // earns the second attempt.
    if (outcome.kind != language_model::ModelOutcome::Kind::completed) return std::nullopt;
    const auto reply = reply_json(outcome.text);
    if (!reply || !reply->is_object()) continue;
    const auto& relationship = (*reply)["relationship"];
    const auto& format = (*reply)["format"];
    const auto& purpose = (*reply)["purpose"];
    if (!one_of(relationship, kRelationships) || !one_of(format, kFormats) || !purpose.is_string()) continue;
    // Missing evidence is passed as null, which yields no quotations and so counts as an unusable
    // reply.
    quoted = accepted_evidence(reply->contains("evidence") ? (*reply)["evidence"] : nlohmann::json(), sources);
    // Gives, for example, "Who met: team members. Why: Plan the week. How it ran: round of
    // updates." The second step sees this and the quotations, not the transcript.
    meeting = fmt::format("Who met: {}. Why: {} How it ran: {}.", underscores_to_spaces(relationship.get<std::string>()),
                          base::trim(purpose.get<std::string>()), underscores_to_spaces(format.get<std::string>()));
  }
  if (quoted.empty()) return std::nullopt;

  std::string user = "Templates:\n";
  std::vector<std::string> ids;
  for (const auto& candidate : templates) {
    // The general template is not offered, since choosing it and finding no fit both end as no
    // result.
    if (candidate.id == kGeneralId) continue;
    ids.push_back(candidate.id);
    std::vector<std::string> headings;
    for (const auto& section : candidate.sections) headings.push_back(section.heading);
    // A template without a detection hint is described by its purpose instead.
    const std::string hint = base::is_blank(candidate.detect_hint) ? candidate.purpose : candidate.detect_hint;
    user += fmt::format("- {}: {} — for {}. Sections: {}\n", candidate.id, candidate.name, hint, fmt::join(headings, ", "));
  }
  // The extra id lets the model decline within the schema; without it, it would have to name a
  // template even when none fits.
  ids.push_back("none");
  user += "- none: no template above fits clearly\n\n";
  user += fmt::format("Meeting: {}\n", meeting);
  user += "Quoted from it:\n";
  for (const auto& phrase : quoted) user += fmt::format("- \"{}\"\n", phrase);
  user += "\nWhich template?";
  const auto outcome = ask_model(model, "choose", builtin_text("detect.choose"), user, choose_schema(ids), 48);
  if (outcome.kind != language_model::ModelOutcome::Kind::completed) return std::nullopt;
  const auto reply = reply_json(outcome.text);
  if (!reply || !reply->is_object() || !reply->contains("template") || !(*reply)["template"].is_string())
    return std::nullopt;
  // The answer is lower-cased but the ids below are not, so only an id written in lower case can
  // match. Generated ids such as custom-1700000000000 are.
  const std::string picked = base::lower_case(base::trim((*reply)["template"].get<std::string>()));
  if (picked == "none" || picked == kGeneralId) return std::nullopt;
  // Looking the answer up again guarantees that a returned id belongs to the given templates, even
  // if the model ignored the enum.
  for (const auto& candidate : templates)
    if (candidate.id == picked) return candidate.id;
  return std::nullopt;
}

}  // namespace corvalune::summary_templates
