/*
 * Finds the statements in recordings that fit a workflow request, using a language model to judge
 * them. The statement kinds come from the caller or from a model call whose answer is cached by
 * request text. Each recording then has its speech acts made, read from the store and filtered
 * into candidates, which go to the model in small batches for a verdict. One WorkflowAnalysis is
 * passed by reference through all stages and gathers findings, checks, unchecked items and the
 * count of model calls. An error or a cancel at any stage ends the whole analysis, while an
 * unreadable verdict reply only leaves its statements unchecked.
 */
#include "workflow_analysis/analysis.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/json.h"
#include "base/text.h"
#include "base/vocabulary.h"
#include "store/store_handle.h"
#include "workflow_analysis/statements.h"
#include "workflow_analysis/texts.h"

namespace corvalune::workflow_analysis {
namespace {

using Json = nlohmann::json;

// When this many requests are remembered, adding another drops the one that was added first.
constexpr std::size_t kKindsCacheEntries = 64;
constexpr std::size_t kBatchSize = 8;
constexpr std::uint32_t kUtteranceLimit = 10000;
constexpr std::size_t kTurnCharacters = 240;
constexpr std::size_t kUtterancesPerWindow = 7;
constexpr std::string_view kUnknownSpeaker = "Speaker";

// A check reply's verdict on one statement, in the order the reply schema lists them.
enum class Verdict : std::uint8_t { support, outside, uncertain };
constexpr base::Vocabulary<Verdict, 3> kVerdictWords{{{
    {Verdict::support, "support"},
    {Verdict::outside, "outside"},
    {Verdict::uncertain, "uncertain"},
}}};
// A statement whose check reply could not be read.
constexpr std::string_view kUnreadableVerdict = "unreadable";

// Matched by the exact request text, so a change in spacing or case is a different request.
struct CacheEntry {
  std::string request = {};
  std::vector<std::string> kinds = {};
};

// One cache for the process, created on first use and shared by analyses on different threads; it
// is reached only through the guard's lock.
base::Guarded<std::vector<CacheEntry>>& kinds_cache() {
  static base::Guarded<std::vector<CacheEntry>> cache;
  return cache;
}

// A null flag means that the caller offers no way to cancel. The flag is polled before each
// recording and each batch, and also when a model request or the speech-act pass ends early.
bool cancelled(const AnalysisInput& input) {
  return input.cancel && input.cancel->load(std::memory_order_acquire);
}

// One request of the analysis: not streamed, background work.
language_model::ModelPrompt prompt(std::string system, std::string user, Json output_schema,
                                   std::uint32_t max_tokens) {
  return language_model::ModelPrompt{.system = std::move(system),
                                     .user = std::move(user),
                                     .output_schema = std::move(output_schema),
                                     .max_tokens = max_tokens,
                                     .temperature = 0.1F,
                                     .stream = false,
                                     .interactive = false};
}

// `Cancelled`, or `Unavailable("…")` / `Failed("…")` with the text as an escaped string literal.
std::string debug_form(const language_model::ModelOutcome& outcome) {
  using Kind = language_model::ModelOutcome::Kind;
  if (outcome.kind == Kind::cancelled) return "Cancelled";
  return (outcome.kind == Kind::unavailable ? "Unavailable(" : "Failed(") + base::debug_quoted(outcome.text) +
         ")";
}

// Every model request goes through here, so failed and repeated requests are counted too.
Result<std::string> ask(language_model::Model& model, WorkflowAnalysis& analysis, const AnalysisInput& input,
                        std::string_view label, const language_model::ModelPrompt& request) {
  ++analysis.model_calls;
  auto reply = model.generate(label, request);
  if (reply.kind == language_model::ModelOutcome::Kind::completed) return std::move(reply.text);
  // A request the caller's cancel interrupted ends the analysis as a cancel.
  if (reply.kind == language_model::ModelOutcome::Kind::cancelled && cancelled(input))
    return fail(uncoded, std::string(kCancelled));
  // A model that stopped by itself, without the caller's cancel, also lands here and is reported
  // as a model error.
  return fail(uncoded, base::sentence(kModelError, debug_form(reply)));
}

// The first balanced object of the reply, parsed; none for an unusable reply.
std::optional<Json> reply_object(std::string_view reply) {
  const auto object = base::json::first_json_object(reply);
  if (!object) return std::nullopt;
  auto parsed = base::json::parse(*object);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Asks for one required boolean per statement kind. The names come from the same table that
// read_kinds_reply checks, so the schema and the reader change together.
Json boolean_schema() {
  Json properties = Json::object();
  Json required = Json::array();
  for (auto name : kStatementKindNames) {
    properties[std::string(name)] = Json{{"type", "boolean"}};
    required.push_back(name);
  }
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", required},
              {"properties", properties}};
}

// Tries the same prompt at most twice. Only an unreadable reply leads to the second try; an error
// from the request itself leaves through TRY.
Result<std::vector<std::string>> kinds_stage(language_model::Model& model, WorkflowAnalysis& analysis,
                                             const AnalysisInput& input) {
  const std::string& request = input.request;
  const auto completion =
      prompt(std::string(texts::kKindsSystem), "Workflow request: " + request, boolean_schema(), 160);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string reply =
        TRY(ask(model, analysis, input, fmt::format("workflow-kinds-{}", attempt), completion));
    if (auto chosen = read_kinds_reply(reply)) return std::move(*chosen);
  }
  return fail(uncoded, std::string(kKindsUnreadable));
}

// The lock is held for the lookup and again for the insertion, but not during the model call, so a
// slow model does not block other analyses. Two analyses of the same new request may therefore
// both ask and both add an entry; a later lookup takes the first.
Result<std::vector<std::string>> choose_kinds(language_model::Model& model, WorkflowAnalysis& analysis,
                                              const AnalysisInput& input) {
  const std::string& request = input.request;
  // A poisoned cache is only passed over: the stage runs and nothing is remembered.
  auto cached = kinds_cache().with_locked(
      [&](std::vector<CacheEntry>& entries) -> std::optional<std::vector<std::string>> {
        for (const auto& entry : entries) {
          if (entry.request == request) return entry.kinds;
        }
        return std::nullopt;
      });
  if (cached) return std::move(*cached);
  auto kinds = TRY(kinds_stage(model, analysis, input));
  kinds_cache().with_locked([&](std::vector<CacheEntry>& entries) {
    // Entries stay in the order they were added, and a hit does not move one. With 64 held, a new
    // request erases the front entry and the size stays at 64.
    if (entries.size() >= kKindsCacheEntries) entries.erase(entries.begin());
    entries.push_back(CacheEntry{request, kinds});
  });
  return kinds;
}

// One usable speech act of a recording.
struct StatementContext {
  std::string kind = {};
  std::optional<StatementKind> statement_kind = {};  // none for a kind outside the table
  std::string state = {};
  std::string quote = {};
  std::string stable_id = {};
  std::optional<std::string> speaker = {};
  std::int64_t start_ms = 0;
  // The turns this act responds to, in the order of the stored id list.
  std::vector<AnsweredTurn> answers = {};
  // The nearby turn by a different speaker, if there is one within two places.
  std::optional<AnsweredTurn> next_turn = {};
  // Stable ids of the earlier statements that this one takes the place of.
  std::vector<std::string> replaces = {};
};

// All or nothing: `["a","b"]` gives two ids, while `["a",3]`, an object or broken JSON gives an
// empty list.
std::vector<std::string> id_list(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> ids = {};
  for (const auto& entry : *parsed) {
    if (!entry.is_string()) return {};
    ids.push_back(entry.get<std::string>());
  }
  return ids;
}

AnsweredTurn turn_of(const store::UtteranceRow& row) {
  return AnsweredTurn{
      .stable_id = row.stable_id, .speaker = row.speaker, .text = row.text, .start_ms = row.start_ms};
}

// Everything a recording's analysis needs from the connection, gathered first so that no model
// call is made while the connection is held.
struct RecordingRead {
  std::vector<StatementContext> contexts = {};
  std::uint64_t complete_windows = 0;
  std::string title = {};
};

// Reads the acts, the speech-act windows and the title under one hold of the connection lock.
Result<RecordingRead> read_recording(store::StoreHandle& store, std::int64_t recording,
                                     const std::vector<store::UtteranceRow>& utterances) {
  // The keys are views into the rows of `utterances`, which must stay unchanged while the map is
  // in use. For a repeated id the first row is kept, and rows with an empty id cannot be found.
  std::map<std::string_view, std::size_t> by_id = {};
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    if (!utterances[i].stable_id.empty()) by_id.emplace(utterances[i].stable_id, i);
  }
  auto find = [&](std::string_view id) -> const store::UtteranceRow* {
    auto found = by_id.find(id);
    return found == by_id.end() ? nullptr : &utterances[found->second];
  };

  RecordingRead read;
  auto db = TRY(store.connection());
  {
    // The order by window and id carries through to the candidates, and so to the statement
    // numbers and the order of the findings.
    auto acts = TRY(db->prepare(
        "SELECT kind,state,quote,stable_id,responds_to,refused_links,needs_context,replaces FROM memory_acts "
        "WHERE session_id=?1 ORDER BY window_index,id"));
    TRY(acts.bind(1, recording));
    while (TRY(acts.step())) {
      // A failed read of one of these four columns ends the whole recording read, as TRY returns
      // from the function and not just from this round of the loop.
      StatementContext context{.kind = TRY(acts.column_strict_text(0)),
                               .state = TRY(acts.column_strict_text(1)),
                               .quote = TRY(acts.column_strict_text(2)),
                               .stable_id = TRY(acts.column_strict_text(3))};
      const std::string responds_to = acts.column_text(4);
      const std::string replaces = acts.column_text(7);
      context.statement_kind = statement_kind_from_text(context.kind);
      auto own = by_id.find(context.stable_id);
      // Without its own turn among the loaded utterances an act has no speaker or time, so it is
      // skipped.
      if (own == by_id.end()) continue;
      const std::size_t index = own->second;
      const auto& row = utterances[index];
      context.speaker = row.speaker;
      context.start_ms = row.start_ms;
      // The turn after the act: the next utterance, or the one after it, whose speaker differs.
      for (std::size_t next = index + 1; next < utterances.size() && next <= index + 2; ++next) {
        if (utterances[next].speaker == row.speaker) continue;
        if (!utterances[next].stable_id.empty()) {
          if (const auto* turn = find(utterances[next].stable_id)) context.next_turn = turn_of(*turn);
        }
        break;
      }
      // One id that cannot be resolved drops the whole act, since the model would otherwise judge
      // it with part of its context. An empty list resolves nothing and keeps the act without
      // answers.
      bool complete = true;
      for (const auto& id : id_list(responds_to)) {
        const auto* turn = find(id);
        if (!turn) {
          complete = false;
          break;
        }
        context.answers.push_back(turn_of(*turn));
      }
      if (!complete) continue;
      context.replaces = id_list(replaces);
      read.contexts.push_back(std::move(context));
    }
  }
  {
    auto windows =
        TRY(db->prepare("SELECT outcome FROM memory_enrichment_windows WHERE session_id=?1 AND pass='acts'"));
    TRY(windows.bind(1, recording));
    while (TRY(windows.step())) {
      if (windows.column_text(0) == "complete") ++read.complete_windows;
    }
  }
  {
    // The session's own title wins over the calendar title, and a session with neither gets an
    // empty one. A missing session row is an error.
    auto title = TRY(db->prepare("SELECT coalesce(title, calendar_title, '') FROM sessions WHERE id=?1"));
    TRY(title.bind(1, recording));
    if (!TRY(title.step())) return fail(uncoded, "Query returned no rows");
    read.title = title.column_text(0);
  }
  return read;
}

// Points into the RecordingRead's contexts, which must neither be destroyed nor grow while
// candidates exist. The answers are a separate copy because some are left out here but stay in the
// context.
struct Candidate {
  const StatementContext* context;
  std::vector<AnsweredTurn> answers = {};  // pruned
};

std::string speaker_or_default(const std::optional<std::string>& speaker) {
  return speaker ? *speaker : std::string(kUnknownSpeaker);
}

// Builds the line the model sees. The second statement of a batch starts with "P2", the key under
// which its verdict must come back. Only the other turns are shortened; the quote itself goes in
// whole.
std::string statement_line(std::size_t number, const Candidate& candidate) {
  const auto& c = *candidate.context;
  std::string line =
      fmt::format("P{} | {}:{} | {}: “{}”", number, c.kind, c.state, speaker_or_default(c.speaker), c.quote);
  for (const auto& turn : candidate.answers) {
    line += fmt::format(" | answering {}: “{}”", speaker_or_default(turn.speaker),
                        shorten(turn.text, kTurnCharacters));
  }
  if (c.statement_kind == StatementKind::question && c.next_turn) {
    line += fmt::format(" | next turn {}: “{}”", speaker_or_default(c.next_turn->speaker),
                        shorten(c.next_turn->text, kTurnCharacters));
  }
  return line;
}

// For three statements the required keys are P1, P2 and P3. The allowed words come from
// kVerdictWords, which read_verdicts also uses.
Json verdict_schema(std::size_t count) {
  Json properties = Json::object();
  Json required = Json::array();
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string id = fmt::format("P{}", i);
    Json words = Json::array();
    for (const auto& [verdict, word] : kVerdictWords.words) words.push_back(std::string(word));
    properties[id] = Json{{"type", "string"}, {"enum", std::move(words)}};
    required.push_back(id);
  }
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", required},
              {"properties", properties}};
}

// Holds references to values owned by analyze_recording, so it must not be kept beyond the batches
// of that recording.
struct RecordingScope {
  std::int64_t id = {};
  const std::string& title;
  const std::set<std::string>& statement_ids;
};

// Judges one batch and sorts each statement by its verdict. With `kind_check` the prompt leaves
// out the workflow request, since the caller chose the kinds directly.
Result<void> check_batch(language_model::Model& model, WorkflowAnalysis& analysis, const AnalysisInput& input,
                         bool kind_check, std::span<const Candidate> batch, const RecordingScope& scope) {
  std::string lines = {};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += statement_line(i + 1, batch[i]);
  }
  // The reply limit is 24 tokens per statement but at least 64: two statements get 64, three get
  // 72 and a full batch of eight gets 192.
  const auto completion = prompt(
      std::string(kind_check ? texts::kCheckKindsSystem : texts::kCheckRequestSystem),
      kind_check ? "Statements:\n" + lines
                 : "Workflow request: " + input.request + "\n\nStatements:\n" + lines,
      verdict_schema(batch.size()), static_cast<std::uint32_t>(std::max<std::size_t>(64, 24 * batch.size())));
  std::optional<std::vector<std::string>> verdicts = {};
  // A second request is made only when the first reply was unreadable. After two such replies the
  // batch is still recorded below, with each statement marked unreadable.
  for (int attempt = 0; attempt < 2 && !verdicts; ++attempt) {
    const std::string reply =
        TRY(ask(model, analysis, input, fmt::format("workflow-check-{}", attempt), completion));
    verdicts = read_verdicts(reply, batch.size());
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& c = *batch[i].context;
    // Read once. An unreadable verdict leaves the statement unchecked, as an uncertain one does.
    Verdict decided = Verdict::uncertain;
    bool readable = false;
    if (verdicts) {
      if (const auto parsed = kVerdictWords.parse((*verdicts)[i])) {
        decided = *parsed;
        readable = true;
      }
    }
    // Recorded for all verdicts, so a statement judged outside the request still leaves a trace
    // here.
    analysis.checks.push_back(
        StatementCheck{.kind = c.kind,
                       .state = c.state,
                       .quote = c.quote,
                       .stable_id = c.stable_id,
                       .verdict = std::string(readable ? kVerdictWords.word(decided) : kUnreadableVerdict),
                       .session_id = scope.id});
    if (decided == Verdict::support) {
      // True when a remaining answer is itself a statement of this recording. The ids cover all
      // statements read, also those whose kind was not chosen.
      const bool needs_context =
          std::any_of(batch[i].answers.begin(), batch[i].answers.end(),
                      [&](const auto& turn) { return scope.statement_ids.contains(turn.stable_id); });
      analysis.findings.push_back(AnalysisFinding{.session_title = scope.title,
                                                  .kind = c.kind,
                                                  .state = c.state,
                                                  .quote = c.quote,
                                                  .stable_id = c.stable_id,
                                                  .answers = batch[i].answers,
                                                  .speaker = c.speaker,
                                                  .session_id = scope.id,
                                                  .start_ms = c.start_ms,
                                                  .needs_context = needs_context});
    } else if (decided != Verdict::outside) {
      // Reached for uncertain and unreadable verdicts; these entries can turn the final outcome
      // into "unverified".
      analysis.unchecked.push_back(UncheckedItem{.start_ms = c.start_ms,
                                                 .kind = "statement",
                                                 .quote = c.quote,
                                                 .speaker = c.speaker,
                                                 .session_id = scope.id});
    }
  }
  return ok();
}

// Tests kind and state together as "kind:state", so a state accepted for one kind is not thereby
// accepted for another.
bool accepted_pair(const StatementContext& context) {
  const std::string pair = context.kind + ":" + context.state;
  return std::find(kAcceptedPairs.begin(), kAcceptedPairs.end(), pair) != kAcceptedPairs.end();
}

// The steps depend on their order: the pass stores the acts, the read takes them from the store,
// and the replaced ids are complete before candidates are chosen.
Result<void> analyze_recording(store::StoreHandle& store, language_model::Model& model,
                               const SpeechActPass& speech_acts, const AnalysisInput& input, bool kind_check,
                               std::int64_t recording, WorkflowAnalysis& analysis) {
  if (cancelled(input)) return fail(uncoded, std::string(kCancelled));
  // The speech acts exist before they are read.
  if (speech_acts) {
    auto made = speech_acts(store, model, recording);
    // A pass that the caller's cancel interrupted ends the analysis as a cancel.
    if (!made) {
      if (cancelled(input)) return fail(uncoded, std::string(kCancelled));
      return fail(std::move(made).error());
    }
    // The pass reports how many model calls it made, so the total covers these as well as the
    // calls made through ask.
    analysis.model_calls += *made;
  }
  const auto utterances = TRY(store.session_utterances_page(recording, kUtteranceLimit, 0));
  const RecordingRead read = TRY(read_recording(store, recording, utterances));

  // Speech-act windows the pass did not complete were not looked at.
  const std::uint64_t expected = (utterances.size() + kUtterancesPerWindow - 1) / kUtterancesPerWindow;
  // With 15 utterances and 7 to a window, (15 + 6) / 7 expects 3 windows; if 1 is complete, 2
  // items are added. The comparison comes before the subtraction because unsigned values would
  // wrap when more windows are complete than expected.
  for (std::uint64_t missing = expected > read.complete_windows ? expected - read.complete_windows : 0;
       missing > 0; --missing) {
    analysis.unchecked.push_back(UncheckedItem{.kind = "window", .session_id = recording});
  }

  // Both sets are filled from all statements in a pass of their own, because the statement that
  // replaces another may come later in the list or be of a kind that was not chosen.
  std::set<std::string> replaced = {};
  std::set<std::string> statement_ids = {};
  for (const auto& context : read.contexts) {
    replaced.insert(context.replaces.begin(), context.replaces.end());
    statement_ids.insert(context.stable_id);
  }
  std::vector<Candidate> candidates = {};
  for (const auto& context : read.contexts) {
    if (std::find(analysis.kinds.begin(), analysis.kinds.end(), context.kind) == analysis.kinds.end())
      continue;
    // A question in a state other than open is dropped before the model is asked.
    if (context.statement_kind == StatementKind::question && context.state != "open") continue;
    if (!accepted_pair(context)) continue;
    // A decision a later statement replaces no longer stands.
    if (context.statement_kind == StatementKind::decision && replaced.contains(context.stable_id)) continue;
    Candidate candidate{&context, {}};
    for (const auto& turn : context.answers) {
      const bool same_speaker = turn.speaker && context.speaker && *turn.speaker == *context.speaker;
      // An answer by the statement's own speaker is left out, as is one that was replaced. If
      // either speaker is unknown, the two are not treated as the same and the answer stays.
      if (same_speaker || replaced.contains(turn.stable_id)) continue;
      candidate.answers.push_back(turn);
    }
    candidates.push_back(std::move(candidate));
  }
  analysis.candidates += candidates.size();

  const RecordingScope scope{recording, read.title, statement_ids};
  // Nineteen candidates are checked as batches of 8, 8 and 3. Without candidates the loop does not
  // run and no check request is made.
  for (std::size_t start = 0; start < candidates.size(); start += kBatchSize) {
    if (cancelled(input)) return fail(uncoded, std::string(kCancelled));
    const std::size_t size = std::min(kBatchSize, candidates.size() - start);
    TRY(check_batch(model, analysis, input, kind_check,
                    std::span<const Candidate>(candidates.data() + start, size), scope));
  }
  return ok();
}

}  // namespace

// An equal key count together with every name being found means that the reply has exactly the
// expected keys. An empty result makes kinds_stage try again.
std::optional<std::vector<std::string>> read_kinds_reply(std::string_view reply) {
  const auto object = reply_object(reply);
  if (!object || object->size() != kStatementKindNames.size()) return std::nullopt;
  std::vector<std::string> chosen;
  for (auto name : kStatementKindNames) {
    auto found = object->find(std::string(name));
    if (found == object->end() || !found->is_boolean()) return std::nullopt;
    if (found->get<bool>()) chosen.emplace_back(name);
  }
  // A reply with every kind false selects all kinds, so the returned list is not empty and the
  // analysis still has statements to look at.
  if (chosen.empty()) chosen.assign(kStatementKindNames.begin(), kStatementKindNames.end());
  return chosen;
}

// The verdict for P1 lands at index 0, P2 at index 1 and so on; check_batch relies on this to pair
// verdicts with its statements.
std::optional<std::vector<std::string>> read_verdicts(std::string_view reply, std::size_t count) {
  const auto object = reply_object(reply);
  if (!object || object->size() != count) return std::nullopt;
  std::vector<std::string> verdicts = {};
  for (std::size_t i = 1; i <= count; ++i) {
    auto found = object->find(fmt::format("P{}", i));
    if (found == object->end() || !found->is_string()) return std::nullopt;
    const auto& verdict = found->get_ref<const std::string&>();
    // One word outside the vocabulary rejects the whole reply, so the batch is asked again and not
    // accepted in part.
    if (!kVerdictWords.parse(verdict)) return std::nullopt;
    verdicts.push_back(verdict);
  }
  return verdicts;
}

std::string_view to_text(AnalysisOutcome outcome) {
  switch (outcome) {
    case AnalysisOutcome::findings:
      return "findings";
    case AnalysisOutcome::unverified:
      return "unverified";
    case AnalysisOutcome::no_match:
      return "no_match";
  }
  // Reached only for a value outside the enumeration, as the switch returns for each named
  // outcome.
  return "no_match";
}

// The limit counts Unicode scalars, not bytes, so a multi-byte character is not cut in half. The
// ellipsis comes on top of the limit: "hello world" with limit 6 keeps "hello ", loses the
// trailing space and becomes "hello…".
std::string shorten(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = base::trim(text);
  if (base::scalar_count(trimmed) <= limit) return std::string(trimmed);
  const std::u32string scalars = base::decode_utf8(trimmed);
  std::string kept = base::encode_utf8(std::u32string_view(scalars).substr(0, limit));
  // Only the end is trimmed: the start was trimmed already.
  std::string_view end_trimmed = base::trim(kept);
  std::string out(end_trimmed);
  out += "…";
  return out;
}

// After this, the next analysis without given kinds asks the model again, even for a request seen
// before.
void clear_kinds_cache() {
  kinds_cache().with_locked([](std::vector<CacheEntry>& entries) { entries.clear(); });
}

// Findings and unchecked items of all recordings collect in one result, and an error in one
// recording discards what earlier ones produced.
Result<WorkflowAnalysis> analyze_meeting(store::StoreHandle& store, language_model::Model& model,
                                         const SpeechActPass& speech_acts, const AnalysisInput& input) {
  WorkflowAnalysis analysis;
  analysis.request = input.request;
  // An empty list counts as no list. With kinds given, the cache and the kinds request are both
  // bypassed, and the checks use the prompt for kinds.
  const bool kind_check = input.kinds && !input.kinds->empty();
  // The statement kinds: the caller's, or the request's.
  analysis.kinds = kind_check ? *input.kinds : TRY(choose_kinds(model, analysis, input));
  // Each recording in the given order.
  for (const std::int64_t recording : input.recordings) {
    TRY(analyze_recording(store, model, speech_acts, input, kind_check, recording, analysis));
  }
  // One finding is enough for "findings", even with items left unchecked. "no_match" requires that
  // nothing was left unchecked, and is also the result for an empty list of recordings.
  analysis.outcome = !analysis.findings.empty()    ? AnalysisOutcome::findings
                     : !analysis.unchecked.empty() ? AnalysisOutcome::unverified
                                                   : AnalysisOutcome::no_match;
  return analysis;
}

}  // namespace corvalune::workflow_analysis
