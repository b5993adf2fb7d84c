/*
 * Drives a queued workflow run from its meeting node to completion, a pause or a failure.
 * run_thread owns one run and hands it to run_workflow, which keeps asking next_node for work,
 * lets run_kind execute it and stores the result as a step. A node's input is the output of its
 * predecessor's step, so text, citations and the analysis travel down the graph as one JSON
 * object. The steps map is also the progress record: a node that has a step is not picked again,
 * which is how a paused run resumes where it stopped. Each save must match the stored revision, so
 * the run object has to carry the revision of its own last save.
 */
#include "role_workflows/runner.h"

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"
#include "role_workflows/action_item.h"
#include "role_workflows/templates.h"
#include "store/store_handle.h"

namespace corvalune::role_workflows {
namespace {

using Json = nlohmann::json;
using workflow_analysis::WorkflowAnalysis;

// Stands in for a missing speaker in the readable text of finding_list only; the JSON written by
// analysis_to_json keeps null there, so readers can still tell that the speaker is unknown.
constexpr std::string_view kUnknownSpeaker = "Speaker";

// The preset questions of the role templates and the brief each one asks instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kRoleBriefs = {{
    {"What decisions were made in this meeting?",
     "Prepare a concise decision brief covering decisions made in this meeting."},
    {"本次会议做出了哪些决策？", "准备一份简明的决策简报，涵盖本次会议做出的决策。"},
    {"What customer needs, objections, and next steps were explicitly stated in this meeting?",
     "Prepare a concise sales brief covering explicitly stated customer needs, objections, and next steps."},
    {"本次会议明确提到了哪些客户需求、异议和后续步骤？",
     "准备一份简明的销售简报，涵盖明确提出的客户需求、异议和后续步骤。"},
    {"What needs and difficulties did participants describe, and which research questions remain unanswered "
     "in this "
     "meeting?",
     "Prepare a concise research brief covering participant needs, difficulties, and unanswered research "
     "questions."},
    {"参与者描述了哪些需求和困难，本次会议还有哪些研究问题未获解答？",
     "准备一份简明的研究简报，涵盖参与者需求、困难和未解答的研究问题。"},
    {"What decisions were made, who owns the agreed actions, and what questions remain unresolved in this "
     "meeting?",
     "Prepare a concise manager brief covering decisions, owners of agreed actions, and unresolved "
     "questions."},
    {"本次会议做出了哪些决策，约定行动的负责人是谁，还有哪些问题尚未解决？",
     "准备一份简明的管理者简报，涵盖决策、约定行动的负责人和尚未解决的问题。"},
    {"Across the selected meetings, what decisions, commitments, risks, and unresolved questions were "
     "discussed?",
     "Prepare a concise meeting report covering decisions, commitments, risks, and unresolved questions."},
    {"所选会议讨论了哪些决策、承诺、风险和尚未解决的问题？",
     "准备一份简明的会议报告，涵盖决策、承诺、风险和尚未解决的问题。"},
}};

// The same flag is passed to the analysis as its cancel flag, so one store to it ends both a
// running analysis and the loop in run_workflow.
bool stop_requested(const RunHandle& handle) {
  return handle.stop->load(std::memory_order_acquire);
}

using base::json::text_or_empty;

// What one node produced.
struct NodeResult {
  // The defaults describe an ordinary finished node. Only a condition sets the branch; leaving it
  // empty lets next_node follow an outgoing edge whatever its port.
  Json output;
  std::string status = "completed";
  std::optional<std::string> branch = {};
};

// Holds references only and lives for one pass of the loop in run_workflow. The node is an element
// of the run's own graph, so the graph must not change while a node executes; the run is mutable
// because run_analyze writes its step before failing.
struct NodeContext {
  store::StoreHandle& store;
  WorkflowRun& run;
  const Node& node;
  const std::shared_ptr<RunHandle>& handle;
  const RunnerServices& services;
};

// Applies the condition queue_run applied, ended and with at least one utterance, because the
// meeting can change while the run waits in the queue. A meeting without a title gives an empty
// string, while one that no longer qualifies is a failure.
Result<std::string> meeting_title(store::StoreHandle& store, std::int64_t meeting) {
  auto db = TRY(store.connection());
  auto select =
      TRY(db->prepare("SELECT coalesce(title, calendar_title, '') FROM sessions WHERE id=?1 AND ended_at IS "
                      "NOT NULL AND EXISTS "
                      "(SELECT 1 FROM utterances WHERE session_id=?1)"));
  TRY(select.bind(1, meeting));
  if (!TRY(select.step())) return fail(uncoded, "Query returned no rows");
  return select.column_text(0);
}

// The subselect inside coalesce yields exactly one row even when the run has no input row, so the
// result of the step needs no check and a missing input reads as an empty object. The inner block
// ends the use of the connection before the text is parsed.
Result<Json> trigger_input(store::StoreHandle& store, std::int64_t run_id) {
  std::string text = {};
  {
    auto db = TRY(store.connection());
    auto select =
        TRY(db->prepare("SELECT coalesce((SELECT input FROM workflow_run_inputs WHERE run_id=?1),'{}')"));
    TRY(select.bind(1, run_id));
    TRY(select.step());
    text = select.column_text(0);
  }
  return base::json::parse(text);
}

// Builds the object the later nodes extend. The title of the run's lead meeting is read even when
// a count replaces it, so a run over several meetings still fails here if that one no longer
// qualifies.
Result<NodeResult> run_meeting(const NodeContext& c) {
  std::string meeting = TRY(meeting_title(c.store, c.run.session_id));
  const auto sources = TRY(run_sources(c.store, c.run));
  // With three sources the name becomes "3 meetings"; with one source the title stays.
  if (sources.size() >= 2) meeting = fmt::format("{} meetings", sources.size());
  const Json trigger = TRY(trigger_input(c.store, c.run.id));

  Json evidence = trigger.is_object() && trigger.contains("evidence") ? trigger.at("evidence") : Json();
  const std::string quote = text_or_empty(evidence, "quote");
  Json citations = Json::array();
  // Without a quote in the trigger the citations stay an empty array, and the node still completes
  // with empty text.
  if (!quote.empty()) {
    // A key absent from the evidence is written as null, so a citation has the same members
    // whether or not the time and speaker were known.
    auto copy = [&](const char* key) { return evidence.contains(key) ? evidence.at(key) : Json(nullptr); };
    citations.push_back(Json{{"session_id", c.run.session_id},
                             {"session_title", meeting},
                             {"text", quote},
                             {"start_ms", copy("start_ms")},
                             {"speaker", copy("speaker")}});
  }
  NodeResult result;
  result.output =
      Json{{"trigger", trigger},     {"meeting", meeting}, {"role", c.run.graph.role}, {"text", quote},
           {"citations", citations}, {"draft", false},     {"sessions", sources}};
  return result;
}

// The model's own words of the first reading of the meetings' statements that failed because the model
// answered with an error, in this run or before it (such a reading is recorded failed and is not asked
// again until the transcript changes); none when no reading failed so.
Result<std::optional<std::string>> failed_reading(store::StoreHandle& store, const std::vector<std::int64_t>& sources) {
  // Must stay equal to the literal in the query below, whose comparison covers its seven
  // characters. The prefix is cut off before returning: "model: out of memory" gives "out of
  // memory".
  static constexpr std::string_view kModelDetail = "model: ";
  auto db = TRY(store.connection());
  auto select = TRY(db->prepare(
      "SELECT detail FROM memory_enrichment_windows WHERE session_id=?1 AND pass='acts' AND outcome='failed' "
      "AND substr(detail,1,7)='model: ' ORDER BY window_index LIMIT 1"));
  // One prepared statement serves all sources and has to be reset before it is bound again. The
  // first source with such a window wins, and within it the lowest window index.
  for (const std::int64_t source : sources) {
    select.reset();
    TRY(select.bind(1, source));
    if (TRY(select.step())) return std::optional(select.column_text(0).substr(kModelDetail.size()));
  }
  return std::optional<std::string>();
}

// Turns an unverified analysis into a failure that names the model when the model was the cause.
// Other outcomes, and an unverified one with no model error to report, go back to run_analyze
// unchanged.
Result<WorkflowAnalysis> analyze(const NodeContext& c, const std::vector<std::int64_t>& sources) {
  // A missing factory and a factory that returns null end in the same failure.
  std::unique_ptr<AnalysisModel> model = c.services.model ? c.services.model(c.handle) : nullptr;
  if (!model) return fail(uncoded, "The local model is not available.");
  // The model is held for the analysis and released after it, whatever happened.
  TRY(model->prepare());
  // Sharing the handle's stop flag lets a cancellation take effect inside the analysis instead of
  // only after the node has ended.
  workflow_analysis::AnalysisInput input{.recordings = sources,
                                         .request = analysis_request(c.node.operation.question),
                                         .kinds = c.node.operation.kinds,
                                         .cancel = c.handle->stop};
  auto analysis = workflow_analysis::analyze_meeting(c.store, *model, c.services.speech_acts, input);
  model->release();
  // Nothing verified because no model answered is the model's fault, not the meeting's: say so.
  if (analysis && analysis->outcome == workflow_analysis::AnalysisOutcome::unverified) {
    // The causes are tried from the most direct to the least: no model answered, then an error in
    // this run, then an error recorded by an earlier reading. They are asked for after the
    // release, so an AnalysisModel must keep its reasons past it.
    if (auto reason = model->unavailable()) {
      std::string said(base::trim(*reason));
      // The reason fills a slot in the middle of a longer message, so it must not be blank and
      // must end its sentence: "not enough memory" becomes "not enough memory." before it is
      // inserted.
      if (said.empty()) said = kNoModelReason;
      if (!said.ends_with('.')) said += '.';
      return fail(uncoded, base::sentence(kNoModelAnswered, said));
    }
    // A model that answered a request with an error left that part unchecked: that is why, not the
    // meeting.
    std::optional<std::string> error = model->failed();
    // The stored readings are consulted only when this run's model reports no error, because a
    // reading recorded as failed is not asked again and would otherwise leave the result
    // unexplained.
    if (!error) error = TRY(failed_reading(c.store, sources));
    if (error) {
      std::string said(base::trim(*error));
      if (!said.empty() && !said.ends_with('.')) said += '.';
      return fail(uncoded, base::sentence(kModelFailed, said));
    }
  }
  return analysis;
}

// The output arrives as the predecessor's object, so members such as the trigger, the role and the
// sessions pass through, while the citations, text and draft flag are replaced by those of the
// analysis.
Result<NodeResult> run_analyze(const NodeContext& c, Json output) {
  const auto sources = TRY(run_sources(c.store, c.run));
  const WorkflowAnalysis analysis = TRY(analyze(c, sources));
  Json citations = Json::array();
  for (const auto& finding : analysis.findings) {
    citations.push_back(Json{{"session_id", finding.session_id},
                             {"session_title", finding.session_title},
                             {"text", finding.quote},
                             {"start_ms", finding.start_ms},
                             {"speaker", base::json::text_or_null<Json>(finding.speaker)}});
  }
  // analysis_gate looks for this member further down the graph; its presence is what makes an
  // action node depend on the outcome.
  output["analysis"] = analysis_to_json(analysis);
  output["citations"] = std::move(citations);
  output["draft"] = false;
  NodeResult result;
  switch (analysis.outcome) {
    case workflow_analysis::AnalysisOutcome::findings:
      output["text"] = finding_list(analysis);
      break;
    case workflow_analysis::AnalysisOutcome::no_match:
      output["text"] = "";
      // A skipped status rather than a completed one makes next_node report the following nodes as
      // inactive, so a meeting with no match ends the run without drafts or actions and without an
      // error.
      result.status = "skipped";
      break;
    case workflow_analysis::AnalysisOutcome::unverified:
      output["text"] = "";
      // The failed step keeps the analysis, with what was not checked, for the user to review.
      c.run.steps[c.node.id].output = std::move(output);
      // The step still has the status "running" here. run_thread finds it by that status, marks it
      // failed and adds the error to the object stored above, which leaves the analysis in place.
      return fail(uncoded, std::string(kNothingVerified));
  }
  result.output = std::move(output);
  return result;
}

// Text and meeting name come from the node's input, the role from the run's graph. Drafts, item
// titles and service content are filled here, so their templates have the same values at hand.
Result<std::string> render(const NodeContext& c, std::string_view text_template, const Json& input) {
  return fill_template(text_template, text_or_empty(input, "text"), c.run.graph.role,
                       text_or_empty(input, "meeting"));
}

// Executes one node and returns its result without saving it. The input stays untouched while the
// output is a copy of it, so templates and gates read what the predecessor produced even after the
// output has changed.
Result<NodeResult> run_kind(const NodeContext& c, const Json& input) {
  // The output starts as the input; an action item never travels past the step that made it.
  Json output = input;
  if (output.is_object()) output.erase("action_item");
  const Operation& op = c.node.operation;
  NodeResult result;
  // Setting a member by key on a JSON array, string or number throws, so input that is not an
  // object is replaced by an empty one before a member is added.
  auto object_output = [&] {
    if (!output.is_object()) output = Json::object();
  };
  switch (op.kind) {
    case OperationKind::meeting:
      return run_meeting(c);
    case OperationKind::analyze:
      object_output();
      return run_analyze(c, std::move(output));
    case OperationKind::condition: {
      const std::string text = base::lower_case(text_or_empty(input, "text"));
      const std::string contains = base::lower_case(op.contains);
      // Both sides are lowered first, so "Budget APPROVED" contains "approved" and takes "true".
      // An empty search text is found in any string and also gives "true". The two words must
      // equal the ports on the condition's edges, since next_node compares them as text.
      result.branch = text.find(contains) != std::string::npos ? "true" : "false";
      break;
    }
    case OperationKind::draft: {
      // Rendered before the output is touched, and read from the input, so a template that quotes
      // the previous text gets that text and not the new draft.
      std::string rendered = TRY(render(c, op.template_text, input));
      object_output();
      output["text"] = std::move(rendered);
      output["draft"] = true;
      break;
    }
    case OperationKind::approval:
      // The input becomes this step's output unchanged apart from the action item, so the nodes
      // after the approval see what the user was shown.
      result.status = "awaiting_approval";
      break;
    case OperationKind::output:
      break;
    case OperationKind::action_item: {
      // The gate comes before any rendering: without verified findings no item is created, and the
      // step fails with the gate's own sentence.
      if (auto refused = analysis_gate(input)) return fail(uncoded, std::move(*refused));
      const std::string title = TRY(render(c, op.title, input));
      // The body of the item is the incoming text as it is; only the title goes through a
      // template. No service is attached, so the node completes without a pause.
      Json item = TRY(validate_action_item(title, text_or_empty(input, "text"), op.item_type, std::nullopt));
      object_output();
      output["action_item"] = std::move(item);
      break;
    }
    case OperationKind::service_action: {
      if (auto refused = analysis_gate(input)) return fail(uncoded, std::move(*refused));
      const std::string title = TRY(render(c, op.title, input));
      const std::string content = TRY(render(c, op.template_text, input));
      Json item = TRY(validate_action_item(title, content, ItemType::task, op.service));
      object_output();
      output["action_item"] = std::move(item);
      // The item is validated and stored first, and only then does the run pause, so the saved
      // step already holds what the user is asked to act on.
      result.status = "awaiting_action";
      break;
    }
  }
  result.output = std::move(output);
  return result;
}

// The next node to run: the first node in document order without a step whose predecessor finished.
struct ReadyNode {
  // Points into the graph of the run passed to next_node and is valid only as long as that graph
  // is neither changed nor destroyed. The input is a copy, so replacing steps does not affect it.
  const Node* node = nullptr;
  bool active = false;
  Json input;
};

// Derives the next piece of work from the steps alone, with no cursor to save. Only the first edge
// in document order that leads to a node counts as its predecessor; further incoming edges are
// ignored.
std::optional<ReadyNode> next_node(const WorkflowRun& run) {
  for (const Node& node : run.graph.nodes) {
    // A step of whatever status blocks its node, including one left "running", so a node is not
    // executed twice while its step exists.
    if (run.steps.contains(node.id)) continue;
    const Edge* incoming = nullptr;
    for (const Edge& edge : run.graph.edges) {
      if (edge.to == node.id) {
        incoming = &edge;
        break;
      }
    }
    if (!incoming) {
      // A run can begin only at a meeting node. Another kind without an incoming edge never
      // becomes ready, and it does not keep the run from completing.
      if (node.operation.kind == OperationKind::meeting) return ReadyNode{&node, true, Json(nullptr)};
      continue;
    }
    auto before = run.steps.find(incoming->from);
    if (before == run.steps.end()) continue;
    const Step& step = before->second;
    // Skipping spreads: the node is returned as inactive, gets a skipped step of its own, and so
    // passes the state on to its successors.
    if (step.status == "skipped") return ReadyNode{&node, false, step.output};
    if (step.status == "completed") {
      // With the branch "false", the node behind the port "true" is inactive and the one behind
      // "false" is active. A step without a branch activates its successor whatever the port.
      const bool active = !step.branch || *step.branch == incoming->port;
      return ReadyNode{&node, active, step.output};
    }
  }
  // Also reached when the remaining nodes wait for a step that is paused or running. run_workflow
  // takes an empty result for completion, so it has to return at a pause before asking again.
  return std::nullopt;
}

std::string speaker_or_default(const std::optional<std::string>& speaker) {
  return speaker ? *speaker : std::string(kUnknownSpeaker);
}

bool is_paused(const WorkflowRun& run) {
  return run.status == "awaiting_approval" || run.status == "awaiting_action";
}

}  // namespace

// The match is exact after trimming, including case and punctuation. " What decisions were made in
// this meeting? " becomes its brief, but a preset the user has edited is sent as typed.
std::string analysis_request(std::string_view question) {
  const std::string_view trimmed = base::trim(question);
  for (const auto& [preset, brief] : kRoleBriefs) {
    if (trimmed == preset) return std::string(brief);
  }
  return std::string(trimmed);
}

// Input without an analysis passes, because a graph may reach an action with no analyze node
// before it.
std::optional<std::string> analysis_gate(const Json& input) {
  if (!input.is_object() || !input.contains("analysis")) return std::nullopt;
  const Json& analysis = input.at("analysis");
  if (analysis.is_object() && analysis.contains("outcome")) {
    const Json& outcome = analysis.at("outcome");
    // When an outcome is present it decides alone: "findings" passes, while "no_match" or a value
    // that is not a string is refused. The sufficiency member below counts only for an analysis
    // that has no outcome.
    if (outcome.is_string() && outcome.get<std::string>() == "findings") return std::nullopt;
    return std::string(kGateNothing);
  }
  if (analysis.is_object() && analysis.contains("evidence_sufficiency")) {
    const Json& sufficiency = analysis.at("evidence_sufficiency");
    if (sufficiency.is_string() && sufficiency.get<std::string>() == "sufficient") return std::nullopt;
  }
  return std::string(kGateIncomplete);
}

// Unknown speakers and times are written as null rather than left out, so the members of an entry
// do not vary. The outcome is stored as text, and analysis_gate relies on the word "findings" for
// the passing case.
Json analysis_to_json(const WorkflowAnalysis& analysis) {
  Json findings = Json::array();
  for (const auto& finding : analysis.findings) {
    Json answers = Json::array();
    for (const auto& turn : finding.answers) {
      answers.push_back(Json{{"stable_id", turn.stable_id},
                             {"speaker", base::json::text_or_null<Json>(turn.speaker)},
                             {"text", turn.text},
                             {"start_ms", turn.start_ms}});
    }
    findings.push_back(Json{{"session_id", finding.session_id},
                            {"session_title", finding.session_title},
                            {"kind", finding.kind},
                            {"state", finding.state},
                            {"speaker", base::json::text_or_null<Json>(finding.speaker)},
                            {"quote", finding.quote},
                            {"start_ms", finding.start_ms},
                            {"stable_id", finding.stable_id},
                            {"answers", std::move(answers)},
                            {"needs_context", finding.needs_context}});
  }
  Json unchecked = Json::array();
  for (const auto& item : analysis.unchecked) {
    unchecked.push_back(Json{{"session_id", item.session_id},
                             {"kind", item.kind},
                             {"speaker", base::json::text_or_null<Json>(item.speaker)},
                             {"quote", item.quote},
                             {"start_ms", item.start_ms ? Json(*item.start_ms) : Json(nullptr)}});
  }
  Json checks = Json::array();
  for (const auto& check : analysis.checks) {
    checks.push_back(Json{{"session_id", check.session_id},
                          {"kind", check.kind},
                          {"state", check.state},
                          {"quote", check.quote},
                          {"stable_id", check.stable_id},
                          {"verdict", check.verdict}});
  }
  return Json{{"request", analysis.request},
              {"kinds", analysis.kinds},
              {"outcome", workflow_analysis::to_text(analysis.outcome)},
              {"findings", std::move(findings)},
              {"unchecked", std::move(unchecked)},
              {"checks", std::move(checks)},
              {"candidates", analysis.candidates},
              {"model_calls", analysis.model_calls}};
}

std::string finding_list(const WorkflowAnalysis& analysis) {
  std::set<std::int64_t> meetings = {};
  for (const auto& finding : analysis.findings) meetings.insert(finding.session_id);
  // Counts the meetings that have findings, not the meetings of the run: if three were analysed
  // and one produced all findings, the lines carry no titles.
  const bool name_meetings = meetings.size() > 1;

  std::vector<std::string> lines = {};
  for (const auto& finding : analysis.findings) {
    std::string line = "• ";
    if (name_meetings) line += finding.session_title + ": ";
    line += fmt::format("{}: “{}”", speaker_or_default(finding.speaker), finding.quote);
    // Only the first answered turn is quoted, and only for a finding marked as unclear on its own,
    // which keeps the entry to one line.
    if (finding.needs_context && !finding.answers.empty()) {
      const auto& turn = finding.answers.front();
      line += fmt::format(" (answering {}: “{}”)", speaker_or_default(turn.speaker),
                          workflow_analysis::shorten(turn.text, 160));
    }
    lines.push_back(std::move(line));
  }

  std::vector<std::string> statements = {};
  std::size_t windows = 0;
  for (const auto& item : analysis.unchecked) {
    // Windows are only counted, while statements are quoted. Items of another kind do not appear
    // in the notice.
    if (item.kind == "window") {
      ++windows;
    } else if (item.kind == "statement") {
      statements.push_back(fmt::format("{}: “{}”", speaker_or_default(item.speaker),
                                       workflow_analysis::shorten(item.quote, 80)));
    }
  }
  std::vector<std::string> parts = {};
  if (!statements.empty()) {
    std::string joined;
    // At most three statements are quoted and the rest are counted: five of them give "5
    // statements (a; b; c; and 2 more)".
    for (std::size_t i = 0; i < statements.size() && i < 3; ++i) {
      if (i > 0) joined += "; ";
      joined += statements[i];
    }
    if (statements.size() == 1) {
      parts.push_back("1 statement (" + joined + ")");
    } else if (statements.size() <= 3) {
      parts.push_back(fmt::format("{} statements ({})", statements.size(), joined));
    } else {
      parts.push_back(
          fmt::format("{} statements ({}; and {} more)", statements.size(), joined, statements.size() - 3));
    }
  }
  if (windows == 1) parts.emplace_back("1 part of the meeting that could not be read");
  if (windows > 1) parts.push_back(fmt::format("{} parts of the meeting that could not be read", windows));
  if (!parts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += " and ";
      joined += parts[i];
    }
    lines.push_back(
        fmt::format("⚠ Not checked: {}. Review them in the transcript before relying on this list.", joined));
  }

  std::string text = {};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += lines[i];
  }
  return text;
}

// Works on the caller's run object, so after a failure run_thread still has the current steps and
// revision to record it with.
Result<void> run_workflow(store::StoreHandle& store, WorkflowRun& run,
                          const std::shared_ptr<RunHandle>& handle, const RunnerServices& services) {
  for (;;) {
    // The next node; none left: the run is complete.
    auto ready = next_node(run);
    if (!ready) {
      run.status = "completed";
      return base::as_text(save_run(store, run));
    }
    if (stop_requested(*handle)) return fail(uncoded, std::string(workflow_analysis::kCancelled));
    // Another writer (cancel, remove, a changed meeting) ends the run instead of being overwritten.
    const WorkflowRun stored = TRY(base::as_text(load_run(store, run.id)));
    // save_run raises the run's revision together with the stored one, so the two differ only if
    // someone else has written the row since. The check stops a long node from starting for
    // nothing; the saves would be refused anyway.
    if (stored.revision != run.revision) return fail(uncoded, std::string(kRunChanged));
    const Node& node = *ready->node;
    // A node behind a branch not taken, or behind an analysis that found nothing, is skipped.
    if (!ready->active) {
      run.steps[node.id] = Step{.status = "skipped", .output = Json(nullptr), .branch = std::nullopt};
      TRY(base::as_text(save_run(store, run)));
      continue;
    }
    // Readers see which node is at work.
    run.steps[node.id] = Step{.status = "running", .output = Json(nullptr), .branch = std::nullopt};
    TRY(base::as_text(save_run(store, run)));
    const NodeContext context{store, run, node, handle, services};
    // A failure returns at once and leaves the step "running", which is the mark run_thread uses
    // to find the step to blame.
    NodeResult result = TRY(run_kind(context, ready->input));
    // A stop that arrives while the node is working discards its result, so a cancelled run does
    // not gain a finished step or enter a pause.
    if (stop_requested(*handle)) return fail(uncoded, std::string(workflow_analysis::kCancelled));
    run.steps[node.id] =
        Step{.status = result.status, .output = std::move(result.output), .branch = result.branch};
    if (result.status == "awaiting_approval" || result.status == "awaiting_action")
      run.status = result.status;
    TRY(base::as_text(save_run(store, run)));
    // A pause ends the stretch; the run comes back through the queue.
    if (is_paused(run)) return ok();
  }
}

// Takes the run by value, so the thread has its own copy and shares only the handle and the
// manager with others.
void run_thread(WorkflowRuns& manager, WorkflowRun run, std::shared_ptr<RunHandle> handle) {
  const RunnerServices& services = manager.services();
  auto store = services.store.get();
  // Without an open store the run stays running; the recovery at the next start marks it interrupted.
  if (store && store->is_open()) {
    auto ran = run_workflow(*store, run, handle, services);
    // At exit nothing is written: the run is left to the recovery at the next start.
    if (!ran && !handle->exiting.load(std::memory_order_acquire)) {
      const bool cancelled = handle->cancelled.load(std::memory_order_acquire);
      const std::string final_status = cancelled ? "cancelled" : "failed";
      run.status = final_status;
      run.error = ran.error().text();
      // The failure's sentence is saved with the step, so the page translates it when it reads the run back.
      const base::Sentence said = ran.error().whole_sentence();
      // Finished steps keep their results. The step that was at work takes the run's final status
      // and its error, and when the failure came between nodes no step is touched.
      for (auto& [id, step] : run.steps) {
        if (step.status != "running") continue;
        step.status = final_status;
        if (!step.output.is_object()) step.output = Json::object();
        // Removed before the new error is written, so a sentence from an earlier failure cannot
        // remain beside words it does not belong to.
        step.output.erase("error_sentence");
        base::put_text(step.output, "error", ran.error().text(), said);
      }
      // A refused save means another writer (cancel, remove) has written the run already; its state stays.
      base::ignore_failure(save_run(*store, run), "another writer's state of the run stays");
      // A cancellation is the user's choice and is not counted as a failure.
      if (!cancelled && services.count_failure) services.count_failure();
    }
    // At exit no window is told: the run is left as it was.
    if (!handle->exiting.load(std::memory_order_acquire) && services.runs_changed) services.runs_changed();
  }
  // Reached on every path, also without an open store, and before the next run is started: the
  // manager must see this run as finished first.
  manager.clear_active_run(run.id);
  // The queue moves on: the oldest queued run starts now rather than waiting for the next kick. At exit
  // nothing new starts.
  if (!handle->exiting.load(std::memory_order_acquire)) manager.start_next_queued_run();
}

}  // namespace corvalune::role_workflows
