/*
 * Asks a model for a transcript's summary and stores the Markdown, with a title when the recording
 * has none. write_summary_and_title drives the run: write_summary has split_parts cut the turns to
 * a token budget, and summarize_part gets parsed points for each part in order. One part is
 * rendered directly; several go through a final request, with merge_by_heading as the fallback.
 * Requests go through ask_model; a failed one ends the run, except that a failed title request
 * costs only the title.
 */
#include "summary/writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "speaker_names/speaker_names.h"
#include "summary/final_text.h"
#include "summary/prompts.h"

namespace corvalune::summary_final {
namespace {

using summary::TranscriptLine;
using summary_templates::Template;

std::atomic<std::uint64_t> g_request_counter{0};

std::string outcome_message(const ModelOutcome& outcome) {
  return outcome.kind == ModelOutcome::Kind::cancelled ? std::string(kCancelledText) : outcome.text;
}

// fmt::runtime skips the compile-time check, so a placeholder in kFill without an argument here
// throws only when a summary is being written. The sentence about parts stays empty for a single
// part.
std::string fill_system(const Template& chosen, std::size_t parts) {
  const std::string parts_sentence =
      parts >= 2 ? fmt::format(fmt::runtime(prompts::kPartsSentence), count_text(parts)) : std::string();
  return fmt::format(fmt::runtime(prompts::kFill), parts_sentence, number_word(chosen.sections.size()),
                     heading_language(chosen), heading_form(chosen), heading_lines(chosen.sections),
                     cap_sentence(chosen.sections), rule_lines(chosen));
}

std::int64_t floor_minutes(std::int64_t ms) {
  return std::max<std::int64_t>(0, ms) / 60000;
}
// Rounds up so that a part's last words lie inside the stated range: 60,000 ms gives 1 and 60,001
// ms gives 2. floor_minutes does the opposite for its start.
std::int64_t ceil_minutes(std::int64_t ms) {
  const std::int64_t clamped = std::max<std::int64_t>(0, ms);
  return (clamped + 59999) / 60000;
}

// What the answers are held to, worked out once from the whole transcript, so a part with little
// text is still judged by the language of the meeting.
struct Expectation {
  std::optional<std::string> script;
  std::optional<std::string> language;
  std::string language_line;
  std::string speakers;
};

// Steps E1 to E7 for one part.
Result<SummaryPoints> summarize_part(const std::vector<TranscriptLine>& part_turns, std::size_t number,
                                     std::size_t parts, std::int64_t t0, const Template& chosen,
                                     const std::string& system, const Expectation& expected,
                                     const ModelClient& client, const GenerateFn& generate) {
  const RenderedPart rendered = render_part(part_turns);
  std::string header = "Transcript:";
  std::string instruction = "Summarize this transcript.";
  if (parts > 1) {
    // front() relies on split_parts never making an empty part. Both ends are searched for because
    // turns can overlap, and the last turn need not end last. A part from 90,000 to 150,000 ms
    // after t0 reads "minutes 1-3".
    std::int64_t first = part_turns.front().start_ms;
    std::int64_t last = part_turns.front().end_ms;
    for (const auto& turn : part_turns) {
      first = std::min(first, turn.start_ms);
      last = std::max(last, turn.end_ms);
    }
    header = fmt::format("Transcript, part {} of {}, minutes {}-{}:", number, parts, floor_minutes(first - t0),
                         ceil_minutes(last - t0));
    instruction = "Summarize this part of the transcript.";
  }
  const std::string user = fmt::format("{}Speakers in this transcript: {}\n\n{}\n\n{}\n\n{}", expected.language_line,
                                       expected.speakers, header, rendered.text, instruction);
  auto ask = [&](const std::string& message) -> Result<SummaryPoints> {
    const ModelOutcome outcome = ask_model(client, generate, "fill", system, message, 1024);
    if (outcome.kind != ModelOutcome::Kind::completed)
      return fail(uncoded, fmt::format("fill the summary template: {}", outcome_message(outcome)));
    return parse_reply(outcome.text, chosen.sections, rendered.references, {});
  };
  SummaryPoints points = TRY(ask(user));
  const auto wrong = check_language(points, expected.script, expected.language);
  if (!wrong) return points;
  // The retry repeats the full request, since ask_model sends no earlier messages. Its answer
  // replaces the first one entirely, and a second miss fails the whole summary instead of leaving
  // this part out.
  points = TRY(ask(user + fmt::format("\n\nThe previous answer was written in the wrong language. Write every "
                                      "bullet in {}; only the heading lines are {}.",
                                      *wrong, heading_language(chosen))));
  if (check_language(points, expected.script, expected.language)) return fail(uncoded, std::string(kWrongLanguage));
  return points;
}

bool has_reference(const std::string& point) {
  return point.find("[#") != std::string::npos;
}

void keep_referenced(std::vector<std::string>& points) {
  std::erase_if(points, [](const std::string& point) { return !has_reference(point); });
}

// Headings alone don't count: an extra heading whose points were all dropped still leaves the
// summary empty.
bool is_empty(const SummaryPoints& points) {
  if (!points.loose.empty()) return false;
  for (const auto& list : points.sections)
    if (!list.empty()) return false;
  for (const auto& extra : points.extra)
    if (!extra.points.empty()) return false;
  return true;
}

// Loose points and extra headings are included because a reference found only there is just as
// acceptable in the final answer.
std::vector<std::string> all_points(const std::vector<SummaryPoints>& parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.loose.begin(), part.loose.end());
    for (const auto& list : part.sections) out.insert(out.end(), list.begin(), list.end());
    for (const auto& extra : part.extra) out.insert(out.end(), extra.points.begin(), extra.points.end());
  }
  return out;
}

// F5 to F8: heading by heading.
Result<SummaryPoints> merge_by_heading(const std::vector<SummaryPoints>& parts, const Template& chosen,
                                       const Expectation& expected, const ModelClient& client,
                                       const GenerateFn& generate) {
  SummaryPoints out;
  out.sections.resize(chosen.sections.size());
  for (std::size_t s = 0; s < chosen.sections.size(); ++s) {
    const auto& section = chosen.sections[s];
    std::vector<std::vector<std::string>> lists;
    for (const auto& part : parts)
      if (s < part.sections.size() && !part.sections[s].empty()) lists.push_back(part.sections[s]);
    if (lists.empty()) continue;
    // With points from one part alone there is nothing to merge, so no request is spent. `taken`
    // refers to the list inside `out`, so the resize cuts the result itself: with a cap of 5, the
    // first 5 of 8 points stay.
    if (lists.size() == 1) {
      auto& taken = out.sections[s] = lists.front();
      if (taken.size() > section.cap) taken.resize(section.cap);
      continue;
    }
    std::vector<std::string> gathered;
    for (const auto& list : lists) gathered.insert(gathered.end(), list.begin(), list.end());
    const std::string system = fmt::format(fmt::runtime(prompts::kMerge), section.heading, section.rule,
                                           count_text(section.cap));
    const std::string user = fmt::format("{}\n\nWrite the merged points.", fmt::join(gathered, "\n"));
    const ModelOutcome outcome = ask_model(client, generate, "merge", system, user, 320);
    if (outcome.kind != ModelOutcome::Kind::completed)
      return fail(uncoded, fmt::format("merge the summary parts: {}", outcome_message(outcome)));
    const auto accepted = collect_references(gathered);
    std::vector<std::string> kept;
    for (std::string_view raw : split_lines(outcome.text)) {
      if (kept.size() >= section.cap) break;
      auto point = strip_bullet(base::trim(raw));
      if (!point) continue;
      std::string rewritten(base::trim(rewrite_references(*point, {}, accepted)));
      if (has_reference(rewritten)) kept.push_back(std::move(rewritten));
    }
    // check_language takes a whole summary, so this heading's points go into an otherwise empty
    // one, and other headings can't sway the verdict.
    SummaryPoints check;
    check.sections.resize(chosen.sections.size());
    check.sections[s] = kept;
    if (!kept.empty() && !check_language(check, expected.script, expected.language)) {
      out.sections[s] = std::move(kept);
    } else {
      // There is no retry here: when nothing was kept or the language is wrong, the heading is
      // filled from the parts' own points, up to its cap.
      out.sections[s] = interleave_points(lists, section.cap);
    }
  }
  std::vector<std::vector<std::string>> loose;
  for (const auto& part : parts) loose.push_back(part.loose);
  out.loose = interleave_points(loose, 6);
  for (const auto& part : parts) {
    for (const auto& extra : part.extra) {
      // Headings that differ only in case are joined: "Risks" in part 1 and "risks" in part 3
      // become one "Risks", spelled as first met. Points are appended without a cap and without
      // removing repeats.
      const std::string key = base::lower_case(extra.heading);
      auto found = std::find_if(out.extra.begin(), out.extra.end(),
                                [&](const ExtraHeading& e) { return base::lower_case(e.heading) == key; });
      if (found == out.extra.end()) {
        out.extra.push_back(extra);
      } else {
        found->points.insert(found->points.end(), extra.points.begin(), extra.points.end());
      }
    }
  }
  return out;
}

}  // namespace

std::string heading_language(const Template& chosen) {
  return chosen.custom ? "written as given" : "English";
}
std::string heading_form(const Template& chosen) {
  return chosen.custom ? "written exactly like this" : "written exactly like this in English";
}

// fetch_add returns the value before the increment, so numbering starts at 0. Relaxed order is
// enough because the number only has to be unique and guards no other data.
std::uint64_t next_request_number() {
  return g_request_counter.fetch_add(1, std::memory_order_relaxed);
}

// Weights are tenths of a token, to stay in integers: Hangul, CJK ideographs and kana weigh 10,
// ASCII 3, other characters 4. A turn of 100 ASCII characters gives 300 / 10 + 13 = 43, and 100
// Hangul syllables give 113. The flat 13 applies even to an empty turn.
std::uint32_t estimate_tokens(const TranscriptLine& turn) {
  std::uint32_t weight = 0;
  for (char32_t c : base::decode_utf8(turn.text)) {
    if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF)) {
      weight += 10;
    } else {
      weight += c < 0x80 ? 3 : 4;
    }
  }
  return weight / 10 + 13;
}

// A context of 8192 leaves 6144 for the turns. The comparison comes before the subtraction because
// the values are unsigned and would wrap below 2048. Contexts up to 3072 get the floor of 1024.
std::uint32_t part_budget(std::uint32_t context) {
  return std::max<std::uint32_t>(1024, context >= 2048 ? context - 2048 : 0);
}

// Each turn lands in exactly one part, in order, and no part is empty. Turns are never cut, so one
// whose estimate exceeds the budget still goes in whole.
std::vector<std::vector<std::size_t>> split_parts(const std::vector<TranscriptLine>& turns, std::uint32_t budget) {
  std::vector<std::vector<std::size_t>> parts;
  if (turns.empty()) return parts;
  std::vector<std::uint32_t> estimates;
  std::uint32_t total = 0;
  for (const auto& turn : turns) {
    estimates.push_back(estimate_tokens(turn));
    total += estimates.back();
  }
  if (turns.size() == 1 || total <= budget) {
    parts.emplace_back();
    for (std::size_t i = 0; i < turns.size(); ++i) parts.back().push_back(i);
    return parts;
  }
  // The number of parts is rounded up and the load spread over them, so that the last part isn't a
  // small leftover: a total of 5000 with a budget of 2000 plans 3 parts with a target of 1666. The
  // budget must not be zero; part_budget gives at least 1024.
  const std::uint32_t planned = (total + budget - 1) / budget;
  const std::uint32_t target = total / planned;
  parts.push_back({0});
  std::uint32_t size = estimates[0];
  for (std::size_t i = 1; i < turns.size(); ++i) {
    const bool changes = label_of(turns[i]) != label_of(turns[i - 1]);
    const std::uint32_t next = size + estimates[i];
    // Going over the budget closes a part even in the middle of one speaker's turns, and can lead
    // to more parts than planned.
    bool close = next > budget;
    // Past the target, a part closes early only at a change of speaker and only while planned
    // parts remain. With a target of 1666, a part of 1700 closes at the next change, while one of
    // 1600 goes on if the turn fits.
    if (changes && size >= target) close = close || parts.size() < planned;
    if (close) {
      parts.emplace_back();
      size = 0;
    }
    parts.back().push_back(i);
    size += estimates[i];
  }
  return parts;
}

ModelOutcome ask_model(const ModelClient& client, const GenerateFn& generate, std::string_view label,
                       std::string system, std::string user, std::uint32_t max_tokens) {
  const std::string id = fmt::format("summary-{}-{}", label, next_request_number());
  ModelPrompt prompt;
  prompt.system = std::move(system);
  prompt.user = std::move(user);
  prompt.max_tokens = max_tokens;
  prompt.temperature = 0.1F;
  prompt.stream = false;
  prompt.interactive = false;
  ModelOutcome outcome = generate(client, id, prompt);
  if (outcome.kind != ModelOutcome::Kind::completed) return outcome;
  auto skip_leading_white = [](std::string_view text) {
    std::u32string scalars = base::decode_utf8(text);
    std::size_t at = 0;
    while (at < scalars.size() && base::is_white_space(scalars[at])) ++at;
    return base::encode_utf8(std::u32string_view(scalars).substr(at));
  };
  std::string rest = skip_leading_white(outcome.text);
  const std::size_t end = rest.find('\n');
  // A first line ending in a colon is dropped unless it starts like a bullet, so "- Topics:"
  // stays. If it is the only line, `end` is npos, the text becomes empty and the outcome still
  // counts as completed.
  const std::string_view first = base::trim(std::string_view(rest).substr(0, end));
  if (!first.empty() && first.ends_with(':') && !first.starts_with('*') && !first.starts_with('-') &&
      !first.starts_with("•")) {
    rest = end == std::string::npos ? std::string() : skip_leading_white(std::string_view(rest).substr(end + 1));
  }
  return ModelOutcome::completed(std::move(rest));
}

Result<std::string> write_summary(const std::vector<TranscriptLine>& lines, const Template& chosen,
                                  const ModelClient& client, const GenerateFn& generate, std::uint32_t budget) {
  if (lines.empty()) return std::string();
  const std::vector<TranscriptLine> turns = speaker_names::resolve_labels(lines);
  Expectation expected;
  expected.script = dominant_script(turns);
  expected.language = detect_language(turns);
  expected.language_line = language_line(turns, chosen.sections.size(), chosen.custom);
  expected.speakers = speaker_list(turns);
  std::int64_t t0 = turns.front().start_ms;
  for (const auto& turn : turns) t0 = std::min(t0, turn.start_ms);

  const auto parts = split_parts(turns, budget);
  const std::string system = fill_system(chosen, parts.size());
  std::vector<SummaryPoints> part_points;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    std::vector<TranscriptLine> part_turns;
    for (std::size_t index : parts[p]) part_turns.push_back(turns[index]);
    // The first failure ends the run, so no summary is built with a stretch of the transcript
    // missing.
    part_points.push_back(TRY(
        summarize_part(part_turns, p + 1, parts.size(), t0, chosen, system, expected, client, generate)));
  }

  SummaryPoints result;
  if (part_points.size() == 1) {
    result = std::move(part_points.front());
  } else {
    std::vector<std::string> notes;
    for (std::size_t p = 0; p < part_points.size(); ++p) {
      notes.push_back(fmt::format("Part {} of {}:\n{}", p + 1, part_points.size(),
                                  render_summary(part_points[p], chosen.sections)));
    }
    const std::string user =
        fmt::format("{}{}\n\nWrite the summary of the whole meeting.", expected.language_line, fmt::join(notes, "\n\n"));
    const std::string system_final =
        fmt::format(fmt::runtime(prompts::kFinal), heading_form(chosen), heading_lines(chosen.sections),
                    cap_sentence(chosen.sections), chosen.merge_rule, rule_lines(chosen),
                    number_word(chosen.sections.size()), heading_language(chosen));
    const ModelOutcome outcome = ask_model(client, generate, "final", system_final, user, 1024);
    if (outcome.kind != ModelOutcome::Kind::completed)
      return fail(uncoded, fmt::format("write the summary from its parts: {}", outcome_message(outcome)));
    // The final request saw the parts' points and not the turns, so there are no turn labels to
    // resolve. The references accepted are those the parts already carry.
    result = parse_reply(outcome.text, chosen.sections, {}, collect_references(all_points(part_points)));
    keep_referenced(result.loose);
    for (auto& list : result.sections) keep_referenced(list);
    for (auto& extra : result.extra) keep_referenced(extra.points);
    // A completed answer can still be unusable. It isn't asked for again; the parts' points, still
    // intact, are merged heading by heading.
    if (is_empty(result) || check_language(result, expected.script, expected.language)) {
      result = TRY(merge_by_heading(part_points, chosen, expected, client, generate));
    }
  }
  return respell_names(render_summary(result, chosen.sections), expected.speakers);
}

}  // namespace corvalune::summary_final

namespace corvalune::summary {

// A failed request or an answer with nothing usable gives no title instead of an error, so the
// summary can still be stored.
std::optional<std::string> make_title(const language_model::ModelClient& client,
                                      const summary_final::GenerateFn& generate, std::string_view summary) {
  const std::string user = fmt::format("Summary:\n\n{}\n\nTitle:", summary_lines(summary));
  const auto outcome = summary_final::ask_model(client, generate, "title",
                                                std::string(summary_final::prompts::kTitle), user, 24);
  if (outcome.kind != language_model::ModelOutcome::Kind::completed) return std::nullopt;
  std::optional<std::string_view> line;
  for (std::string_view candidate : summary_final::split_lines(outcome.text)) {
    if (!base::is_blank(candidate)) {
      line = candidate;
      break;
    }
  }
  if (!line) return std::nullopt;
  std::string_view text = base::trim(*line);
  // Stripping goes on from each end until another character appears, so "**Budget review.**"
  // becomes Budget review. A title ending in "etc." loses its dot too.
  auto strippable = [](char c) { return c == '"' || c == '\'' || c == '*' || c == '.'; };
  while (!text.empty() && strippable(text.front())) text.remove_prefix(1);
  while (!text.empty() && strippable(text.back())) text.remove_suffix(1);
  std::string title = base::collapse_white_space(text);
  std::u32string scalars = base::decode_utf8(title);
  // Cut by code points, not bytes, so the limit of 80 never splits a UTF-8 sequence.
  if (scalars.size() > 80) title = base::encode_utf8(std::u32string_view(scalars).substr(0, 80));
  if (title.empty()) return std::nullopt;
  return title;
}

Result<Written> write_summary_and_title(const std::vector<TranscriptLine>& lines,
                                        const language_model::ModelClient& client,
                                        const summary_final::GenerateFn& generate,
                                        const summary_final::ContextFn& context, store::StoreHandle& store,
                                        std::int64_t recording_id, const summary_templates::Template& chosen) {
  const std::uint32_t budget = summary_final::part_budget(context(client));
  const std::string written = TRY(summary_final::write_summary(lines, chosen, client, generate, budget));
  const std::string summary(base::trim(written));
  if (summary.empty()) return Written::nothing;
  // Read after the summary is written, which can take several requests, so a title given in the
  // meantime is seen and no other is asked for.
  const auto current = TRY(read_recording_title(store, recording_id));
  std::optional<std::string> title;
  if (!current || base::is_blank(*current)) title = make_title(client, generate, summary);
  // The only write to the store in this function: a failure further up returns before it.
  TRY(save_summary(store, recording_id, summary, title, chosen.id));
  return Written::written;
}

}  // namespace corvalune::summary
