/*
 * Turns a run view into compact JSON text and back, and holds the word tables that give the run's
 * enums their text form. Serializing builds the object through the write helpers in the anonymous
 * namespace; parsing mirrors it through the read helpers, which throw on bad input, and
 * RunView::parse turns what they throw into an error result. The two sides share member names and
 * word tables, so a change to one needs the same change to the other. Clarification choices and id
 * lists can also be read from text of their own, and branch sufficiencies are folded into one
 * value for the run.
 */
#include "discover/run/run_view.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "discover/run/branch_record.h"

namespace corvalune::discover {
namespace {

using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

// The position of a word is the numeric value of its enumerator: to_text indexes the table by the
// enum and exact() casts the index back. The order must therefore follow RunState, and
// is_working_state also relies on it. Inserting a word without its enumerator at the same place
// would shift the meaning of those after it.
constexpr std::array<std::string_view, 10> kStateWords{
    "planning",   "retrieving", "qualifying", "controlling", "synthesizing",
    "clarifying", "exhausted",  "answered",   "cancelled",   "failed"};
// Same positional rule as the state words. RunView::parse falls back to `other` for a failure word
// that is not in this table.
constexpr std::array<std::string_view, 3> kFailureWords{"other", "model", "interrupted"};
constexpr std::array<std::string_view, 4> kActionWords{"retrieve", "answer", "clarify", "abstain"};
// Positions are enum values here too, so a new verdict has to be inserted at the same place in
// DiscardVerdict as in this list. The same holds for the gate words below.
constexpr std::array<std::string_view, 9> kVerdictWords{"budget",     "invalid",      "missing",
                                                        "not_needed", "not_selected", "outside_scope",
                                                        "reject",     "replaced",     "unresolved"};
constexpr std::array<std::string_view, 19> kGateWords{
    "claim_relation", "compaction_budget",       "compaction_screen", "content_length",    "coverage",
    "dense_routing",  "exhaustive_verification", "membership",        "overview",          "passage_screen",
    "qualification",  "recording_qualification", "recording_screen",  "recording_subject", "requalification",
    "speaker",        "state_reconciliation",    "timeframe",         "verification"};

// Finds a word by exact, case-sensitive comparison and returns its index as the enum value. For
// example "qualifying" is at index 2 of the state words and so gives the RunState whose value is
// 2. Text that matches no word gives none, and each caller decides whether that is an error or has
// a fallback.
template <class Enum, std::size_t N>
std::optional<Enum> exact(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == text) return static_cast<Enum>(i);
  return std::nullopt;
}

// Keeps the member present with a null value when there is nothing to write, so the object has the
// same shape either way. Reader::optional turns the null back into an empty optional.
template <class T>
Ordered optional_value(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

Ordered write_choices(const std::vector<ClarificationChoice>& choices) {
  // Starts as an explicit array so that no choices are written as [] and not as null;
  // read_clarification_choices takes only an array.
  Ordered list = Ordered::array();
  for (const auto& choice : choices) {
    Ordered item;
    item["id"] = choice.id;
    item["label"] = choice.label;
    item["session_ids"] = choice.session_ids;
    list.push_back(std::move(item));
  }
  return list;
}

// Writes one branch in the form read_branch expects. The ordered JSON type keeps members in the
// order they are assigned, so the order of these lines is the order in the text.
Ordered write_branch(const BranchView& branch) {
  Ordered out;
  out["index"] = branch.index;
  out["label"] = branch.label;
  out["queries"] = branch.queries;
  out["status"] = to_text(branch.status);
  out["evidence_availability"] = to_text(branch.evidence_availability);
  out["evidence_sufficiency"] = to_text(branch.evidence_sufficiency);
  out["reason"] = optional_value(branch.reason);
  out["evidence"] = branch.evidence;
  Ordered discarded = Ordered::array();
  for (const auto& item : branch.discarded) {
    Ordered entry;
    entry["key"] = item.key;
    entry["recording"] = item.recording;
    entry["found_by"] = item.found_by;
    entry["reason"] = item.reason;
    entry["gate"] = to_text(item.gate);
    entry["verdict"] = to_text(item.verdict);
    discarded.push_back(std::move(entry));
  }
  out["discarded"] = std::move(discarded);
  out["requirement"] = optional_value(branch.requirement);
  // The two booleans are stored as words, and read_branch turns them back by comparing the parsed
  // word with `recording` and `all`. Other words here would have to be known to the word tables
  // used there.
  out["answer_from"] = branch.answer_from_recording ? "recording" : "passage";
  out["coverage"] = branch.coverage_all ? "all" : "one";
  out["claim_act"] = optional_value(branch.claim_act);
  out["claim_template"] = optional_value(branch.claim_template);
  out["answer_kind"] = optional_value(branch.answer_kind);
  out["subject_binding_mode"] = optional_value(branch.subject_binding_mode);
  out["subject_anchor"] = optional_value(branch.subject_anchor);
  out["speaker_binding"] = optional_value(branch.speaker_binding);
  out["speaker_anchor"] = optional_value(branch.speaker_anchor);
  out["speaker_binding_checks"] = branch.speaker_binding_checks;
  out["speaker_binding_rejections"] = branch.speaker_binding_rejections;
  out["speaker_binding_unavailable"] = branch.speaker_binding_unavailable;
  return out;
}

// Document and finding lists are written as arrays even when empty, because read_context looks
// both up with at(), which throws when the member is missing.
Ordered write_selected_context(const SelectedContextView& context) {
  Ordered out;
  out["chat_key"] = context.chat_key;
  Ordered documents = Ordered::array();
  for (const auto& document : context.documents) {
    Ordered item;
    item["id"] = document.id;
    item["name"] = document.name;
    item["digest"] = document.digest;
    item["bytes"] = document.bytes;
    item["meeting_id"] = optional_value(document.meeting_id);
    documents.push_back(std::move(item));
  }
  out["documents"] = std::move(documents);
  Ordered findings = Ordered::array();
  for (const auto& finding : context.findings) {
    Ordered item;
    item["document_id"] = finding.document_id;
    item["name"] = finding.name;
    item["heading"] = finding.heading;
    item["start"] = finding.start;
    item["end"] = finding.end;
    item["quote"] = finding.quote;
    item["claim"] = finding.claim;
    findings.push_back(std::move(item));
  }
  out["findings"] = std::move(findings);
  out["state"] = context.state;
  out["read"] = context.read;
  out["total"] = context.total;
  out["current_file"] = optional_value(context.current_file);
  out["unresolved"] = context.unresolved;
  out["transcripts"] = context.transcripts;
  return out;
}

// --- reading a serialized view back (tolerant of members a newer version added) ---

struct Reader {
  // Held by reference, so a Reader must not outlive the JSON value it was made from. The readers
  // below are locals used while that value is still alive.
  const Json& object;
  template <class T>
  T get(const char* name) const {
    // A required member: at() throws when the name is missing and get() throws when the type does
    // not fit, for example text where a number is expected. Callers need a surrounding try block.
    return object.at(name).get<T>();
  }
  template <class T>
  std::optional<T> optional(const char* name) const {
    auto it = object.find(name);
    // Missing and null both mean no value, but a present member of the wrong type still throws.
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
  }
  std::vector<std::string> strings(const char* name) const { return get<std::vector<std::string>>(name); }
};

// The strict counterpart of exact(): an unknown word throws. A discarded item whose gate is "foo"
// makes RunView::parse fail with "read run view: unknown variant `foo`".
template <class Enum, std::size_t N>
Enum word(const std::array<std::string_view, N>& words, const Json& value) {
  if (auto found = exact<Enum>(words, value.get<std::string>())) return *found;
  throw std::invalid_argument("unknown variant `" + value.get<std::string>() + "`");
}

// Adapts parsers that return a Result to the exception style of the readers, so their error text
// also reaches the catch in RunView::parse.
template <class Enum>
Enum enum_word(const Json& value, Result<Enum> (*parse)(const Json&)) {
  auto parsed = parse(value);
  if (!parsed) throw std::invalid_argument(parsed.error().text());
  return *parsed;
}

// Reads back what write_branch wrote. Anything missing or unknown that throws here fails the whole
// view; a bad branch is not skipped, so indexes and evidence are never silently incomplete.
BranchView read_branch(const Json& value) {
  const Reader r{value};
  BranchView branch;
  branch.index = r.get<std::uint64_t>("index");
  branch.label = r.get<std::string>("label");
  branch.queries = r.strings("queries");
  auto status = parse_branch_status(r.get<std::string>("status"));
  if (!status) throw std::invalid_argument("unknown status");
  branch.status = *status;
  branch.evidence_availability = enum_word(value.at("evidence_availability"), &parse_availability_json);
  branch.evidence_sufficiency = enum_word(value.at("evidence_sufficiency"), &parse_sufficiency_json);
  branch.reason = r.optional<std::string>("reason");
  branch.evidence = r.strings("evidence");
  for (const auto& item : value.at("discarded")) {
    const Reader d{item};
    // Filled by position, and the first four values are all strings, so swapping two would still
    // compile. The last field has no member in the JSON and is set to -1 for each entry read back.
    branch.discarded.push_back({d.get<std::string>("key"), d.get<std::string>("recording"),
                                d.get<std::string>("found_by"), d.get<std::string>("reason"),
                                word<DiscardGate>(kGateWords, item.at("gate")),
                                word<DiscardVerdict>(kVerdictWords, item.at("verdict")), -1});
  }
  branch.requirement = r.optional<std::string>("requirement");
  branch.answer_from_recording = kAnswerSourceWords.parse(r.get<std::string>("answer_from")) == AnswerSource::recording;
  branch.coverage_all = kCoverageWords.parse(r.get<std::string>("coverage")) == Coverage::all;
  branch.claim_act = r.optional<std::string>("claim_act");
  branch.claim_template = r.optional<std::string>("claim_template");
  branch.answer_kind = r.optional<std::string>("answer_kind");
  branch.subject_binding_mode = r.optional<std::string>("subject_binding_mode");
  branch.subject_anchor = r.optional<std::string>("subject_anchor");
  branch.speaker_binding = r.optional<std::string>("speaker_binding");
  branch.speaker_anchor = r.optional<std::string>("speaker_anchor");
  branch.speaker_binding_checks = r.get<std::uint64_t>("speaker_binding_checks");
  branch.speaker_binding_rejections = r.get<std::uint64_t>("speaker_binding_rejections");
  branch.speaker_binding_unavailable = r.get<std::uint64_t>("speaker_binding_unavailable");
  return branch;
}

// Throws on an item without id, label or session_ids. Inside a run view this fails the parse,
// while read_clarification_choices turns it into an empty list.
std::vector<ClarificationChoice> read_choices(const Json& list) {
  std::vector<ClarificationChoice> choices;
  for (const auto& item : list) {
    const Reader c{item};
    choices.push_back({c.get<std::string>("id"), c.get<std::string>("label"),
                       c.get<std::vector<std::int64_t>>("session_ids")});
  }
  return choices;
}

// Mirrors write_selected_context. Of the members read here, only meeting_id and current_file may
// be missing or null; the others throw when they are absent.
SelectedContextView read_context(const Json& value) {
  const Reader r{value};
  SelectedContextView context;
  context.chat_key = r.get<std::string>("chat_key");
  for (const auto& item : value.at("documents")) {
    const Reader d{item};
    context.documents.push_back({d.get<std::int64_t>("id"), d.get<std::string>("name"),
                                 d.get<std::string>("digest"), d.get<std::uint64_t>("bytes"),
                                 d.optional<std::int64_t>("meeting_id")});
  }
  for (const auto& item : value.at("findings")) {
    const Reader f{item};
    context.findings.push_back({f.get<std::int64_t>("document_id"), f.get<std::string>("name"),
                                f.get<std::string>("heading"), f.get<std::uint64_t>("start"),
                                f.get<std::uint64_t>("end"), f.get<std::string>("quote"),
                                f.get<std::string>("claim")});
  }
  context.state = r.get<std::string>("state");
  context.read = r.get<std::uint64_t>("read");
  context.total = r.get<std::uint64_t>("total");
  context.current_file = r.optional<std::string>("current_file");
  context.unresolved = r.get<std::uint64_t>("unresolved");
  context.transcripts = r.get<bool>("transcripts");
  return context;
}

}  // namespace

std::string_view to_text(RunState state) {
  return kStateWords[static_cast<std::size_t>(state)];
}
std::optional<RunState> run_state_from_text(std::string_view text) {
  return exact<RunState>(kStateWords, text);
}
// Compares enum values, so the working states have to come first, with synthesizing last among
// them. Controlling (3) and synthesizing (4) count as working; clarifying (5) and those after it
// do not. A new working state must be placed before or at that boundary.
bool is_working_state(RunState state) {
  return state <= RunState::synthesizing;
}

std::string_view to_text(RunFailure failure) {
  return kFailureWords[static_cast<std::size_t>(failure)];
}
std::optional<RunFailure> run_failure_from_text(std::string_view text) {
  return exact<RunFailure>(kFailureWords, text);
}

std::string_view to_text(ControllerAction action) {
  return kActionWords[static_cast<std::size_t>(action)];
}
// More lenient than the other word lookups: blanks around the word and ASCII case are ignored, so
// " Answer " gives `answer`. This works only while the table's words stay lowercase. An unknown
// word gives none.
std::optional<ControllerAction> parse_controller_action(std::string_view text) {
  return exact<ControllerAction>(kActionWords, base::ascii_lower(base::trim(text)));
}

std::string_view to_text(DiscardVerdict verdict) {
  return kVerdictWords[static_cast<std::size_t>(verdict)];
}
std::string_view to_text(DiscardGate gate) {
  return kGateWords[static_cast<std::size_t>(gate)];
}

// Member names must match those RunView::parse looks up, since it throws on a required name it
// cannot find. Empty optionals are mostly written as null; in a sentence, reason_sentence and
// rewrites are left out instead.
std::string RunView::serialize() const {
  Ordered out;
  out["selected_context"] = selected_context ? write_selected_context(*selected_context) : Ordered(nullptr);
  out["id"] = id;
  out["question"] = question;
  out["parent_run_id"] = optional_value(parent_run_id);
  out["resolved_question"] = optional_value(resolved_question);
  out["state"] = to_text(state);
  if (detail)
    base::put_text(out, "detail", *detail, detail_sentence);
  else
    out["detail"] = nullptr;
  out["failure"] = failure ? Ordered(to_text(*failure)) : Ordered(nullptr);
  Ordered branch_list = Ordered::array();
  for (const auto& branch : branches) branch_list.push_back(write_branch(branch));
  out["branches"] = std::move(branch_list);
  out["evidence_sufficiency"] = to_text(evidence_sufficiency);
  Ordered sentence_list = Ordered::array();
  for (const auto& sentence : sentences) {
    Ordered item;
    item["text"] = sentence.text;
    item["evidence"] = sentence.evidence;
    item["supported"] = sentence.supported;
    item["bullet"] = sentence.bullet;
    item["reason"] = optional_value(sentence.reason);
    // Beside a reason that quotes words, its template and values; beside a rewrite shown unverified, the
    // checked line it rewrites.
    if (sentence.reason && sentence.reason_sentence.has_values() && sentence.reason_sentence.text() == *sentence.reason)
      item["reason_sentence"] = base::sentence_json(sentence.reason_sentence);
    // Left out, not null, when there is no rewrite; the reader treats both alike.
    if (sentence.rewrites) item["rewrites"] = *sentence.rewrites;
    sentence_list.push_back(std::move(item));
  }
  out["sentences"] = std::move(sentence_list);
  Ordered citation_list = Ordered::array();
  for (const auto& citation : citations) {
    Ordered item;
    item["key"] = citation.key;
    item["session_id"] = citation.session_id;
    item["session_title"] = optional_value(citation.session_title);
    item["started_at"] = citation.started_at;
    item["stable_id"] = citation.stable_id;
    item["source"] = citation.source;
    item["speaker"] = optional_value(citation.speaker);
    item["start_ms"] = citation.start_ms;
    item["end_ms"] = citation.end_ms;
    item["ts"] = citation.ts;
    item["text"] = citation.text;
    citation_list.push_back(std::move(item));
  }
  out["citations"] = std::move(citation_list);
  out["model_passes"] = model_passes;
  out["answered"] = optional_value(answered);
  out["controller_action"] = controller_action ? Ordered(to_text(*controller_action)) : Ordered(nullptr);
  // Prompt and choices are written together or not at all, so a reader that finds a non-null
  // clarification may require both.
  if (clarification) {
    Ordered item;
    item["prompt"] = clarification->prompt;
    item["choices"] = write_choices(clarification->choices);
    out["clarification"] = std::move(item);
  } else {
    out["clarification"] = nullptr;
  }
  Ordered step_list = Ordered::array();
  for (const auto& step : controller_steps) {
    Ordered item;
    item["step"] = step.step;
    item["action"] = step.action;
    item["branch_index"] = optional_value(step.branch_index);
    item["query"] = optional_value(step.query);
    item["need"] = optional_value(step.need);
    item["recordings"] = step.recordings;
    item["evidence"] = step.evidence;
    step_list.push_back(std::move(item));
  }
  out["controller_steps"] = std::move(step_list);
  out["scope"] = optional_value(scope);
  out["scope_kind"] = scope_kind;
  out["scope_session_ids"] = scope_session_ids;
  out["scope_started_at"] = optional_value(scope_started_at);
  return base::json::to_compact_string(out);
}

// Either a complete view or an error comes back; a half-filled view stays local and is dropped
// when a reader throws. Unknown members are ignored, because members are looked up by name.
Result<RunView> RunView::parse(std::string_view json) {
  // Outside the try block, so text that is not valid JSON returns the parser's own error, without
  // the "read run view: " prefix added below.
  auto value = TRY(base::json::parse(json));
  try {
    const Reader r{value};
    RunView view;
    if (auto it = value.find("selected_context"); it != value.end() && !it->is_null())
      view.selected_context = read_context(*it);
    view.id = r.get<std::int64_t>("id");
    view.question = r.get<std::string>("question");
    view.parent_run_id = r.optional<std::int64_t>("parent_run_id");
    view.resolved_question = r.optional<std::string>("resolved_question");
    auto state = run_state_from_text(r.get<std::string>("state"));
    // An unknown state word does not reject the view but reads as failed, which is not a working
    // state, so the run does not look as if it were still in progress.
    view.state = state.value_or(RunState::failed);
    view.detail = r.optional<std::string>("detail");
    // No failure stays none, while an unknown failure word becomes `other`, so the fact that there
    // was a failure is kept.
    if (auto word = r.optional<std::string>("failure"))
      view.failure = run_failure_from_text(*word).value_or(RunFailure::other);
    for (const auto& branch : value.at("branches")) view.branches.push_back(read_branch(branch));
    view.evidence_sufficiency = enum_word(value.at("evidence_sufficiency"), &parse_sufficiency_json);
    for (const auto& item : value.at("sentences")) {
      const Reader s{item};
      // reason_sentence is written only for some sentences; when it is missing, a default Sentence
      // takes its place.
      const auto said = item.find("reason_sentence");
      view.sentences.push_back({s.get<std::string>("text"), s.strings("evidence"), s.get<bool>("supported"),
                                s.get<bool>("bullet"), s.optional<std::string>("reason"),
                                said == item.end() ? base::Sentence{} : base::read_sentence(*said),
                                s.optional<std::string>("rewrites")});
    }
    for (const auto& item : value.at("citations")) {
      const Reader c{item};
      // Positional again: start_ms, end_ms and ts are neighbours of the same type, so their order
      // has to follow the struct's members.
      view.citations.push_back({c.get<std::string>("key"), c.get<std::int64_t>("session_id"),
                                c.optional<std::string>("session_title"), c.get<std::int64_t>("started_at"),
                                c.get<std::string>("stable_id"), c.get<std::string>("source"),
                                c.optional<std::string>("speaker"), c.get<std::int64_t>("start_ms"),
                                c.get<std::int64_t>("end_ms"), c.get<std::int64_t>("ts"),
                                c.get<std::string>("text")});
    }
    view.model_passes = r.get<std::uint32_t>("model_passes");
    view.answered = r.optional<std::string>("answered");
    // An unknown action word leaves controller_action empty, the same as a missing one, and does
    // not fail the parse.
    if (auto action = r.optional<std::string>("controller_action"))
      view.controller_action = parse_controller_action(*action);
    if (auto it = value.find("clarification"); it != value.end() && !it->is_null())
      view.clarification =
          Clarification{it->at("prompt").get<std::string>(), read_choices(it->at("choices"))};
    for (const auto& item : value.at("controller_steps")) {
      const Reader s{item};
      view.controller_steps.push_back({s.get<std::uint64_t>("step"), s.get<std::string>("action"),
                                       s.optional<std::uint64_t>("branch_index"),
                                       s.optional<std::string>("query"), s.optional<std::string>("need"),
                                       s.get<std::vector<std::int64_t>>("recordings"),
                                       s.strings("evidence")});
    }
    view.scope = r.optional<std::string>("scope");
    view.scope_kind = r.get<std::string>("scope_kind");
    view.scope_session_ids = r.get<std::vector<std::int64_t>>("scope_session_ids");
    view.scope_started_at = r.optional<std::int64_t>("scope_started_at");
    return view;
  } catch (const std::exception& error) {
    // Missing members, wrong types and unknown words thrown by the readers all end here and reach
    // the caller as an ordinary error.
    return fail(uncoded, std::string("read run view: ") + error.what());
  }
}

// Folds the branch values into one for the run. The checks go from the strictest claim to the
// weakest and the first match wins, so their order matters: {sufficient, conflicting} gives
// conflicting, {sufficient, insufficient} gives partial, and {undetermined, insufficient} gives
// undetermined.
EvidenceSufficiency aggregate_sufficiency(const std::vector<EvidenceSufficiency>& branches) {
  using S = EvidenceSufficiency;
  // all_of is true for an empty range, so without this line a run with no branches would come out
  // as sufficient.
  if (branches.empty()) return S::pending;
  const auto all = [&](auto pred) { return std::all_of(branches.begin(), branches.end(), pred); };
  const auto any = [&](auto pred) { return std::any_of(branches.begin(), branches.end(), pred); };
  if (all([](S s) { return s == S::sufficient || s == S::conflicting; }))
    return any([](S s) { return s == S::conflicting; }) ? S::conflicting : S::sufficient;
  // Reached only when some branch is neither sufficient nor conflicting, so one branch with usable
  // evidence now makes the run partial, even beside branches that are still pending.
  if (any([](S s) { return s == S::partial || s == S::sufficient || s == S::conflicting; }))
    return S::partial;
  // Must come after the partial check and before the insufficient one: {undetermined, pending}
  // gives undetermined, but {undetermined, partial} has already returned partial.
  if (any([](S s) { return s == S::undetermined; })) return S::undetermined;
  if (all([](S s) { return s == S::insufficient; })) return S::insufficient;
  // Left for mixes such as {insufficient, pending}: the run is not called insufficient until each
  // branch is.
  return S::pending;
}

// Produces the same array as the choices member of a serialized view, so
// read_clarification_choices can read it back.
std::string write_clarification_choices(const std::vector<ClarificationChoice>& choices) {
  return base::json::to_compact_string(write_choices(choices));
}

// Never reports an error: bad JSON, a value that is not an array, or one malformed choice gives an
// empty list. One bad item drops the good ones too, and a caller cannot tell that from a stored
// empty list.
std::vector<ClarificationChoice> read_clarification_choices(std::string_view text) {
  auto value = base::json::parse(text);
  // The array check is needed because iterating a JSON object would walk its member values as if
  // they were choices.
  if (!value || !value->is_array()) return {};
  try {
    return read_choices(*value);
  } catch (const std::exception&) {
    return {};
  }
}

// Unlike the choices reader, this reports bad input. It stops at the first element that is not an
// integer in range and returns no partial list; "[]" gives an empty list.
Result<std::vector<std::int64_t>> parse_id_list_json(std::string_view text) {
  auto value = TRY(base::json::parse(text));
  if (!value.is_array()) return fail(uncoded, std::string("invalid type: expected a sequence"));
  std::vector<std::int64_t> ids;
  for (const auto& item : value) {
    // Refuses 1.0, "7" and null, so nothing is converted or rounded into an id.
    if (!item.is_number_integer()) return fail(uncoded, std::string("invalid type: expected an integer"));
    // The library keeps non-negative integers as unsigned, and get() would convert a too large one
    // without complaint. 9223372036854775807 passes and 9223372036854775808 is refused. Negative
    // numbers are not unsigned, so they skip this check and are accepted.
    if (item.is_number_unsigned() && item.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return fail(uncoded, std::string("invalid value: integer out of range"));
    ids.push_back(item.get<std::int64_t>());
  }
  return ids;
}

}  // namespace corvalune::discover
