// One live-assistance pass: read the open recording, choose its template, condense the newly closed
// spans, merge them with the recent transcript, and write the result back unless a reset came meanwhile.

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fnv1a.h"
#include "base/guarded.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "speaker_names/speaker_names.h"
#include "store/store_handle.h"
#include "summary/final_text.h"
#include "summary/live_assistance/live.h"
#include "summary/live_assistance/live_prompts.h"
#include "summary/template_store.h"

namespace corvalune::summary {
namespace {

using language_model::ModelOutcome;
using summary_templates::Template;
namespace prompts = live_prompts;

// Token limits handed to ask: the two map values apply to one span each, the two reduce values to
// the single closing request of a pass.
constexpr std::uint32_t kMapTokens = 360;
constexpr std::uint32_t kReduceTokens = 512;
constexpr std::uint32_t kAgendaMapTokens = 280;
constexpr std::uint32_t kAgendaReduceTokens = 220;

// How the turns of a pass fall into spans.
struct Spans {
  std::int64_t t0 = 0;
  // Spans 0 to closed - 1 are closed; a turn whose index is closed or higher counts as recent.
  std::uint64_t closed = 0;
  std::vector<std::uint64_t> index;  // per turn
};

// Takes the earliest start and the latest end over all turns, so it does not depend on their
// order. The margin is taken off before dividing, which keeps a span open for a while after its
// last minute: a reach of 2.5 span lengths gives closed = 2. With no turns everything stays zero.
Spans cut_spans(const std::vector<TranscriptLine>& turns) {
  Spans spans;
  if (turns.empty()) return spans;
  spans.t0 = turns.front().start_ms;
  std::int64_t t_end = turns.front().end_ms;
  for (const auto& turn : turns) {
    spans.t0 = std::min(spans.t0, turn.start_ms);
    t_end = std::max(t_end, turn.end_ms);
  }
  const std::int64_t reach = t_end - spans.t0 - kClosingMarginMs;
  // The comparison also keeps a negative reach, as in a recording shorter than the margin, from
  // being cast to a huge unsigned count.
  spans.closed = reach >= kSpanLengthMs ? static_cast<std::uint64_t>(reach / kSpanLengthMs) : 0;
  // A turn belongs to the span in which it starts, even when it ends in the next, so no turn is
  // split or counted twice.
  for (const auto& turn : turns)
    spans.index.push_back(
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, turn.start_ms - spans.t0) / kSpanLengthMs));
  return spans;
}

// The predicate sees the span index, not the turn. The turns must be the same vector cut_spans was
// given, since the two are matched by position.
std::vector<TranscriptLine> turns_where(const std::vector<TranscriptLine>& turns, const Spans& spans,
                                        auto&& keep) {
  std::vector<TranscriptLine> out;
  for (std::size_t i = 0; i < turns.size(); ++i)
    if (keep(spans.index[i])) out.push_back(turns[i]);
  return out;
}

// Keeps at most one record per span and the records sorted by index, so the second step can append
// them in meeting order without sorting. A span condensed again replaces its old record.
void put_record(std::vector<SpanRecord>& records, SpanRecord record) {
  std::erase_if(records, [&](const SpanRecord& r) { return r.index == record.index; });
  auto at = std::lower_bound(records.begin(), records.end(), record.index,
                             [](const SpanRecord& r, std::uint64_t index) { return r.index < index; });
  records.insert(at, std::move(record));
}

// The pointer goes into the vector and is invalid after the next put_record; both callers only
// test it for null.
const SpanRecord* reusable(const std::vector<SpanRecord>& records, std::uint64_t index, std::uint64_t hash) {
  for (const auto& r : records)
    if (r.index == index && r.hash == hash) return &r;
  return nullptr;
}

// Minutes count from the earliest turn, not from the clock: index 2 gives 20 and 30. The labels
// are right only while kSpanLengthMs is ten minutes.
std::pair<std::uint64_t, std::uint64_t> span_minutes(std::uint64_t index) {
  return {10 * index, 10 * (index + 1)};
}

// The agenda items expected for the pass's meeting, read when a pass needs them.
using AgendaOf = std::function<std::optional<std::string>()>;

// The requests of one pass: each goes out unless a reset or a mode change came first, and the first that
// does not complete stops the pass and keeps why.
class PassRequests {
 public:
  // Keeps references to the client and the generate function, so both must outlive the pass.
  PassRequests(const language_model::ModelClient& client, const summary_final::GenerateFn& generate,
               std::function<bool()> current)
      : client_(client), generate_(generate), current_(std::move(current)) {}

  // Checks for a reset just before sending. An empty result means the caller has to return at
  // once: the object does not itself refuse a later request, and its cancelled and failure marks
  // are never cleared, so it serves one pass only.
  std::optional<std::string> ask(std::string_view label, std::string system, std::string user,
                                 std::uint32_t tokens) {
    if (!current_()) {
      cancelled_ = true;
      return std::nullopt;
    }
    const ModelOutcome outcome =
        summary_final::ask_model(client_, generate_, label, std::move(system), std::move(user), tokens);
    if (outcome.kind == ModelOutcome::Kind::completed) return outcome.text;
    if (outcome.kind == ModelOutcome::Kind::cancelled) {
      cancelled_ = true;
    } else {
      failure_ = outcome.text;
    }
    return std::nullopt;
  }

  bool cancelled() const { return cancelled_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const language_model::ModelClient& client_;
  const summary_final::GenerateFn& generate_;
  std::function<bool()> current_;
  bool cancelled_ = false;
  std::optional<std::string> failure_;
};

// Summary mode, map step: each closed span not condensed before (or changed since) condensed on its own.
// False when a request did not complete.
bool condense_closed_spans(PassRequests& requests, const std::vector<TranscriptLine>& turns,
                           const Spans& spans, std::vector<SpanRecord>& records, const Template& chosen,
                           const std::string& notes_text) {
  // Built once, since the template is the same for each span. The format string is read at run
  // time, so a slot without an argument throws instead of failing to compile.
  const std::string system =
      fmt::format(fmt::runtime(prompts::kSpanSystem), summary_final::number_word(chosen.sections.size()),
                  summary_final::heading_language(chosen), summary_final::heading_form(chosen),
                  summary_final::heading_lines(chosen.sections), summary_final::rule_lines(chosen));
  for (std::uint64_t i = 0; i < spans.closed; ++i) {
    const auto span = turns_where(turns, spans, [&](std::uint64_t index) { return index == i; });
    // The agenda stays out of this hash, so an edited agenda alone does not send the span again;
    // agenda_pass includes it.
    const std::uint64_t hash = span_hash(span, std::nullopt);
    // Saves a request: with three closed spans and unchanged records for 0 and 1, only span 2 is
    // sent.
    if (reusable(records, i, hash)) continue;
    const auto rendered = summary_final::render_part(span);
    const auto [from, to] = span_minutes(i);
    const std::string user =
        fmt::format(fmt::runtime(prompts::kSpanUser), notes_text,
                    summary_final::language_line(span, chosen.sections.size(), chosen.custom),
                    summary_final::speaker_list(span), from, to, rendered.text);
    auto answer = requests.ask("map", system, user, kMapTokens);
    // Records already put in stay there and are stored by the caller, so a failure at span 3 does
    // not lose spans 0 to 2 for the next pass.
    if (!answer) return false;
    // Turn labels such as T3 have meaning only for this one rendering, so they are rewritten
    // before the text is kept; the references are stored along with it for the merge.
    put_record(records,
               SpanRecord{chosen.id, summary_final::rewrite_references(*answer, rendered.references, {}),
                          rendered.references, i, hash});
  }
  return true;
}

// Summary mode, reduce step: the condensed spans and the recent transcript merged into the summary.
std::optional<std::string> merge_summary(PassRequests& requests, const std::vector<TranscriptLine>& turns,
                                         const std::vector<TranscriptLine>& recent,
                                         const std::vector<SpanRecord>& records, const Template& chosen,
                                         const std::string& notes_text) {
  std::string user = notes_text + summary_final::language_line(turns, chosen.sections.size(), chosen.custom);
  // References the span texts already carry. They are passed to the final rewrite beside those of
  // the recent turns, as the merged text may cite either.
  std::vector<std::int64_t> accepted;
  for (const auto& record : records) {
    const auto [from, to] = span_minutes(record.index);
    user += fmt::format(fmt::runtime(prompts::kSpanBlock), record.index, from, to, record.text);
    accepted.insert(accepted.end(), record.references.begin(), record.references.end());
  }
  summary_final::RenderedPart rendered;
  if (!recent.empty()) {
    rendered = summary_final::render_part(recent);
    user += fmt::format(fmt::runtime(prompts::kRecentSpeakers), summary_final::speaker_list(recent));
    user += std::string(prompts::kRecentHeading) + rendered.text + "\n\n";
  }
  user += prompts::kMergeAsk;
  const std::string merge_system =
      fmt::format(fmt::runtime(prompts::kMergeSystem), summary_final::heading_form(chosen),
                  summary_final::heading_lines(chosen.sections), summary_final::cap_sentence(chosen.sections),
                  chosen.merge_rule, summary_final::number_word(chosen.sections.size()),
                  summary_final::heading_language(chosen));
  // Sent on each pass that gets this far, even when no span was condensed, because the recent
  // turns may have grown.
  auto answer = requests.ask("reduce", merge_system, user, kReduceTokens);
  if (!answer) return std::nullopt;
  return summary_final::rewrite_references(*answer, rendered.references, accepted);
}

// A summary-mode pass; the new text, or none when there was nothing to write or a request did not complete.
std::optional<std::string> summary_pass(PassRequests& requests, const std::vector<TranscriptLine>& lines,
                                        std::vector<SpanRecord>& records, const Template& chosen,
                                        const AgendaOf& agenda_of) {
  const std::vector<TranscriptLine> turns = speaker_names::resolve_labels(lines);
  if (turns.empty()) return std::nullopt;
  const Spans spans = cut_spans(turns);
  // Texts sorted under another template's headings cannot be merged under these, so those spans
  // are condensed again.
  std::erase_if(records, [&](const SpanRecord& r) { return r.template_id != chosen.id; });
  const auto agenda = agenda_of();
  const std::string notes_text = agenda ? fmt::format(fmt::runtime(prompts::kNotes), *agenda) : std::string();
  if (!condense_closed_spans(requests, turns, spans, records, chosen, notes_text)) return std::nullopt;
  // Together with the closed spans this covers each turn exactly once: either condensed or sent in
  // full.
  const auto recent = turns_where(turns, spans, [&](std::uint64_t index) { return index >= spans.closed; });
  if (records.empty() && recent.empty()) return std::nullopt;
  return merge_summary(requests, turns, recent, records, chosen, notes_text);
}

// An agenda-mode pass: each closed span checked against the agenda, then the agenda's state from all of them.
std::optional<std::string> agenda_pass(PassRequests& requests, const std::vector<TranscriptLine>& lines,
                                       std::vector<SpanRecord>& records, const Template& chosen,
                                       const AgendaOf& agenda_of) {
  // Without an agenda nothing is asked and no failure is recorded, so the pass ends as nothing_new
  // and the earlier text stays.
  const auto agenda = agenda_of();
  if (!agenda) return std::nullopt;
  const Spans spans = cut_spans(lines);
  for (std::uint64_t i = 0; i < spans.closed; ++i) {
    const auto span = turns_where(lines, spans, [&](std::uint64_t index) { return index == i; });
    // With the agenda in the hash, an edited agenda makes each closed span count as changed,
    // because its evidence was gathered for the old wording.
    const std::uint64_t hash = span_hash(span, agenda);
    if (reusable(records, i, hash)) continue;
    const auto rendered = summary_final::render_part(span);
    const auto [from, to] = span_minutes(i);
    auto answer = requests.ask("agenda-map", std::string(prompts::kAgendaMapSystem),
                               fmt::format(fmt::runtime(prompts::kAgendaMapUser), *agenda,
                                           summary_final::speaker_list(span), from, to, rendered.text),
                               kAgendaMapTokens);
    if (!answer) return std::nullopt;
    // Stored without references: the agenda prompts ask for none and the closing answer is not
    // rewritten.
    put_record(records, SpanRecord{chosen.id, *answer, {}, i, hash});
  }
  const auto recent = turns_where(lines, spans, [&](std::uint64_t index) { return index >= spans.closed; });
  if (records.empty() && recent.empty()) return std::nullopt;
  std::string user = fmt::format(fmt::runtime(prompts::kAgendaHeading), *agenda);
  for (const auto& record : records) {
    const auto [from, to] = span_minutes(record.index);
    user += fmt::format(fmt::runtime(prompts::kAgendaSpanBlock), record.index, from, to, record.text);
  }
  if (!recent.empty()) {
    user += fmt::format(fmt::runtime(prompts::kRecentSpeakers), summary_final::speaker_list(recent));
    user += std::string(prompts::kRecentHeading) + summary_final::render_part(recent).text + "\n\n";
  }
  user += prompts::kAgendaAsk;
  return requests.ask("agenda-reduce", std::string(prompts::kAgendaReduceSystem), user, kAgendaReduceTokens);
}

}  // namespace

// Covers text, speaker and times, so a corrected word, a renamed speaker or a shifted turn each
// lead to a new request for that span.
std::uint64_t span_hash(const std::vector<TranscriptLine>& turns, const std::optional<std::string>& agenda) {
  base::Fnv1a hash;
  for (const auto& turn : turns) {
    hash.add(turn.text);
    if (turn.speaker) hash.add(*turn.speaker);
    hash.add(turn.start_ms).add(turn.end_ms);
  }
  if (agenda) hash.add(*agenda);
  return hash.value();
}

// Returns silently when there is no open store, recording or bridge, as there is nothing to
// report. A failed read, preload or template choice is put into the detail and emitted.
void SummaryManager::run_assistance_pass() {
  auto store = opened_store();
  if (!store || !store->is_open()) return;
  const auto recording = store->recording_in_progress();
  if (!recording) return;
  auto lines = read_transcript_lines(*store, *recording);
  if (!lines) {
    set_detail(lines.error().text());
    emit(snapshot());
    return;
  }
  auto bridge = model_bridge();
  if (!bridge) return;
  // Preloaded as interactive work; the pass's own requests go out as background work.
  const language_model::ModelClient client{bridge, language_model::kConsumerSummary, false};
  // Asked before the preload, so that a model is not loaded for assistance that has been switched
  // off.
  if (!live_assistance_enabled()) return;
  if (auto preloaded = language_model::preload_consumer(client); !preloaded) {
    set_detail(preloaded.error().text());
    emit(snapshot());
    return;
  }
  const auto meeting = meeting_for_recording(*recording);
  std::optional<std::string> key;
  std::optional<summary_templates::MeetingInfo> info;
  if (meeting) {
    key = meeting->key;
    info = summary_templates::MeetingInfo{meeting->title, meeting->agenda};
  }
  auto choice = summary_templates::choose_for_recording(*store, *recording, info, *lines, {client, generate});
  if (!choice) {
    set_detail(choice.error().text());
    emit(snapshot());
    return;
  }
  // No state comes back when another pass was running or a reset overtook this one; then nothing
  // is emitted.
  if (auto state = run_running_summary(*lines, client, key, choice->chosen)) emit(*state);
  // The exchange reads and clears the flag in one step, so several requests made during a pass
  // lead to one further pass. It runs before the mode is tested, which drops the request when
  // neither mode is on.
  if (rerun_requested_.exchange(false) &&
      (mode() == LiveAssistanceMode::summary || mode() == LiveAssistanceMode::agenda))
    spawn_pass();
}

std::optional<SummaryState> SummaryManager::run_running_summary(const std::vector<TranscriptLine>& lines,
                                                                const language_model::ModelClient& client,
                                                                const std::optional<std::string>& agenda_key,
                                                                const Template& chosen) {
  // Lets one pass through at a time. Each return after this line has to set running_ back to
  // false, or no later pass could start.
  if (running_.exchange(true)) return std::nullopt;
  // Read before the state is copied. A reset between the two then shows as a changed generation at
  // the end; read afterwards, the old copy would pass for current.
  const std::uint64_t generation = generation_.load();
  // Works on a copy, so the lock is not held while the model answers.
  auto copied = running_state_.try_with_locked_const([](const Running& r) { return r; });
  if (!copied) {
    set_detail(copied.error().text());
    running_.store(false);
    return snapshot();
  }
  Running work = std::move(*copied);
  work.meeting_key = agenda_key;
  if (work.chosen.id != chosen.id) {
    work.spans.clear();
    work.chosen = chosen;
  }

  PassRequests requests(client, generate, [&] { return still_current(generation); });
  const AgendaOf agenda_of = [&] {
    return services_.expected_agenda ? services_.expected_agenda(agenda_key) : std::nullopt;
  };
  std::optional<std::string> new_text;
  // Read once, so the whole pass follows one mode.
  const LiveAssistanceMode current = mode();
  if (current == LiveAssistanceMode::summary) {
    new_text = summary_pass(requests, lines, work.spans, chosen, agenda_of);
  } else if (current == LiveAssistanceMode::agenda) {
    new_text = agenda_pass(requests, lines, work.spans, chosen, agenda_of);
  }
  PassEnd end = PassEnd::nothing_new;
  if (new_text) {
    end = PassEnd::new_text;
  } else if (requests.cancelled()) {
    end = PassEnd::cancelled;
  } else if (requests.failure()) {
    end = PassEnd::failed;
  }

  // A reset came meanwhile: this pass belongs to a state that no longer exists.
  if (generation_.load() != generation) {
    running_.store(false);
    return std::nullopt;
  }
  // Spans are stored even after a failed or cancelled pass, which lets the next one continue from
  // them. The text is replaced only by a new one, so the last good summary stays visible.
  running_state_.with_locked([&](Running& r) {
    r.spans = std::move(work.spans);
    if (new_text) r.text = std::move(*new_text);
    r.chosen = std::move(work.chosen);
    r.meeting_key = std::move(work.meeting_key);
  });
  // A cancelled pass leaves the detail as it was; a completed one clears an earlier failure.
  if (end == PassEnd::new_text || end == PassEnd::nothing_new) {
    set_detail(std::nullopt);
    if (end == PassEnd::new_text) {
      const std::int64_t now = base::clock().unix_millis();
      updated_ms_.with_locked([&](auto& value) { value = now; });
    }
  } else if (end == PassEnd::failed) {
    set_detail(*requests.failure());
  }
  // Released after the writes, so the next pass copies the spans stored here.
  running_.store(false);
  return snapshot();
}

}  // namespace corvalune::summary
