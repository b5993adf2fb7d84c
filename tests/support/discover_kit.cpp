/*
 * Builds a store filled with a known history and a model that answers from a script, so that
 * Discover code can run against fixed recordings and fixed replies. The history is read from a
 * JSON scenario, kept in memory and written to the store; passages are then cut from the memory
 * copy, while runs are new rows in the store. A run reaches the scripted model once attach has
 * joined the two. The model keeps its replies, requests and cancels behind one lock, and a setup
 * step that fails throws.
 */
#include "support/discover_kit.h"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "base/json.h"
#include "store/search_words.h"
#include "store/sqlite.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;

std::filesystem::path scenario_path() {
  return std::filesystem::path(CORVALUNE_TEST_SUPPORT_DIR) / "scenarios" / "discover_history.json";
}

// Throwing ends the test at the first broken setup step, with the step named before the error
// text.
void must(const Result<void>& done, std::string_view what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().text());
}

// The result is taken by value and its content moved out, so this also works for types that cannot
// be copied.
template <class T, class E>
T must(Result<T, E> done, std::string_view what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + base::error_text(done.error()));
  return std::move(*done);
}

std::vector<HistoryRecording> read_scenario() {
  // A file that cannot be opened yields empty text, which is not valid JSON, so the parse below is
  // what reports it.
  std::ifstream file(scenario_path());
  std::stringstream text;
  text << file.rdbuf();
  const Json scenario = must(base::json::parse(text.str()), "read the Discover history scenario");
  std::vector<HistoryRecording> recordings;
  for (const auto& item : scenario.at("recordings")) {
    HistoryRecording recording;
    recording.key = item.at("key").get<std::string>();
    if (!item.at("title").is_null()) recording.title = item.at("title").get<std::string>();
    recording.started_at = item.at("started_at").get<std::int64_t>();
    if (!item.at("summary").is_null()) recording.summary = item.at("summary").get<std::string>();
    recording.decisions = item.at("decisions").get<std::vector<std::string>>();
    // A row is an array read by position: stable id, source, speaker or null, start, end, text. A
    // shorter row throws from at().
    for (const auto& row : item.at("rows")) {
      discover::EvidenceRow turn;
      turn.stable_id = row.at(0).get<std::string>();
      turn.source = row.at(1).get<std::string>();
      if (!row.at(2).is_null()) turn.speaker = row.at(2).get<std::string>();
      turn.start_ms = row.at(3).get<std::int64_t>();
      turn.end_ms = row.at(4).get<std::int64_t>();
      // Row times are milliseconds from the start of the recording, while ts is in whole seconds:
      // a start of 61500 adds 61.
      turn.ts = recording.started_at + turn.start_ms / 1000;
      turn.text = row.at(5).get<std::string>();
      turn.word_start = 0;
      // The range covers the whole row and its end is exclusive: "we met today" runs from 0 to 3.
      turn.word_end = static_cast<std::int64_t>(store::split_white_space(turn.text).size());
      recording.rows.push_back(std::move(turn));
    }
    recordings.push_back(std::move(recording));
  }
  return recordings;
}

}  // namespace

DiscoverHistory::DiscoverHistory(store::StoreOpenOptions options)
    : options_(std::move(options)), recordings_(read_scenario()) {
  open();
  auto db = must(store_->connection(), "lock the store");
  // The loop needs a mutable reference because the id given by the store is written back into the
  // recording, where passage later reads it.
  for (auto& recording : recordings_) {
    auto session =
        must(db->prepare("INSERT INTO sessions(started_at, ended_at, title, summary) VALUES(?1, ?2, ?3, ?4)"),
             "prepare a recording");
    must(session.bind_all(recording.started_at, recording.started_at + 3600, recording.title,
                          recording.summary),
         "bind a recording");
    must(session.execute(), "insert a recording");
    // This has to be read before the utterances go in, since each insert on the connection
    // replaces the last row id.
    recording.id = db->last_insert_rowid();
    // The index starts again at zero for each recording and keeps the rows in scenario order.
    std::int64_t idx = 0;
    for (const auto& row : recording.rows) {
      auto utterance =
          must(db->prepare("INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, "
                           "ts, speaker, text) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
               "prepare an utterance");
      must(utterance.bind_all(recording.id, idx++, row.stable_id, row.source, row.start_ms, row.end_ms,
                              row.ts, row.speaker, row.text),
           "bind an utterance");
      must(utterance.execute(), "insert an utterance");
    }
  }
}

void DiscoverHistory::open() {
  store_ = must(store::StoreHandle::open(dir_.path(), options_), "open the store");
}

void DiscoverHistory::reopen() {
  // The old handle is dropped first; assigning straight away would open the folder a second time
  // while it is still in use. Runs made earlier point at the old handle, so make new ones after
  // this.
  store_.reset();
  open();
}

const HistoryRecording& DiscoverHistory::recording(std::string_view key) const {
  for (const auto& recording : recordings_) {
    if (recording.key == key) return recording;
  }
  throw std::out_of_range("no fixture recording " + std::string(key));
}

// Rows come out in the recording's order, whatever the order of the ids asked for. No ids means
// the whole recording, and an id the recording lacks is passed over without an error.
discover::EvidencePassage DiscoverHistory::passage(std::string_view recording_key,
                                                   std::vector<std::string> stable_ids,
                                                   discover::FoundBy found_by,
                                                   std::optional<std::string> chunk_id, float score) const {
  const auto& recording = this->recording(recording_key);
  discover::EvidencePassage passage;
  for (const auto& row : recording.rows) {
    if (stable_ids.empty() ||
        std::find(stable_ids.begin(), stable_ids.end(), row.stable_id) != stable_ids.end()) {
      passage.rows.push_back(row);
    }
  }
  std::string joined;
  for (const auto& row : passage.rows) joined += (joined.empty() ? "" : "+") + row.stable_id;
  // Without a given id, one is built from the recording and its rows: rows r1 and r2 of recording
  // 3 give "chunk:3:r1+r2".
  passage.chunk_id = chunk_id.value_or("chunk:" + std::to_string(recording.id) + ":" + joined);
  passage.title = recording.title;
  passage.recording_id = recording.id;
  passage.started_at = recording.started_at;
  passage.score = score;
  passage.match_kind = found_by;
  return passage;
}

discover::RunContext DiscoverHistory::new_run(std::string_view question) {
  auto db = must(store_->connection(), "lock the store");
  auto insert =
      must(db->prepare("INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
                       "VALUES(?1, ?2, 'all', '[]', 'planning')"),
           "prepare a run");
  must(insert.bind_all(std::int64_t{1743100000}, question), "bind a run");
  must(insert.execute(), "insert a run");
  discover::RunContext run;
  run.run_id = db->last_insert_rowid();
  // The run only borrows the store, so the history must outlive it.
  run.store = store_.get();
  return run;
}

// Without a count the reply serves without end; with one it serves that many requests and is then
// passed over.
ScriptedStageModel& ScriptedStageModel::reply(std::string label, std::string text, std::optional<int> times) {
  return add(Reply{std::move(label), discover::StageOutcome::reply(std::move(text)), {}, times});
}

// The label stays empty because a reply with an instruction is matched only by how the system
// prompt begins.
ScriptedStageModel& ScriptedStageModel::reply_to_instruction(std::string instruction, std::string text,
                                                             std::optional<int> times) {
  return add(Reply{{}, discover::StageOutcome::reply(std::move(text)), {}, times, std::move(instruction)});
}

// Replies are tried in the order they were added, so one without a count hides later ones for the
// same label.
ScriptedStageModel& ScriptedStageModel::add(Reply reply) {
  state_.with_locked([&](State& state) { state.replies.push_back(std::move(reply)); });
  return *this;
}

std::vector<ScriptedStageModel::Request> ScriptedStageModel::requests() const {
  return state_.with_locked_const([](const State& state) { return state.requests; });
}

std::vector<std::string> ScriptedStageModel::cancels() const {
  return state_.with_locked_const([](const State& state) { return state.cancels; });
}

std::string ScriptedStageModel::describe_requests() const {
  std::string out;
  for (const Request& r : requests()) {
    // Three characters of the temperature are enough for one decimal: "0.200000" becomes "0.2".
    out += "=== " + r.label + " (max_tokens " + std::to_string(r.request.max_tokens) + ", temperature " +
           std::to_string(r.request.temperature).substr(0, 3) +
           (r.request.output_schema ? ", with its reply schema" : ", no schema") + ")\n--- system\n" +
           r.request.system + "\n--- user\n" + r.request.user + "\n";
  }
  return out;
}

std::vector<std::string> ScriptedStageModel::labels() const {
  std::vector<std::string> labels;
  for (const auto& request : requests()) labels.push_back(request.label);
  return labels;
}

std::pair<std::string, std::uint32_t> ScriptedStageModel::split_tag(std::string_view tag) {
  // discover-{run}-{label}-{pass}; the run id may carry a minus sign. Any other tag is its own label.
  if (!tag.starts_with("discover-")) return {std::string(tag), 0};
  std::string_view rest = tag.substr(std::string_view("discover-").size());
  // Without this the search for the next dash would stop at the sign and the run number would end
  // up in the label. "discover--7-plan-2" becomes "7-plan-2", then "plan-2", which splits into
  // "plan" and 2.
  if (rest.starts_with('-')) rest.remove_prefix(1);
  rest = rest.substr(rest.find('-') + 1);
  // Splitting at the last dash lets a label hold dashes of its own.
  const auto last = rest.rfind('-');
  std::uint32_t pass = 0;
  std::from_chars(rest.data() + last + 1, rest.data() + rest.size(), pass);
  return {std::string(rest.substr(0, last)), pass};
}

discover::StageOutcome ScriptedStageModel::complete_with_start_check(const std::string& tag,
                                                                     discover::StagePrompt request,
                                                                     const discover::TextCallback&,
                                                                     const discover::StartCheck& check) {
  // When the check already has an outcome, the request is not recorded and no reply is used up.
  if (auto answer = check()) return std::move(*answer);
  auto [label, pass] = split_tag(tag);
  // Recording, choosing and counting down happen under one lock, so two threads cannot both take a
  // reply's last use. The reply is returned as a copy for use after the lock is released.
  auto chosen = state_.with_locked([&](State& state) -> std::optional<Reply> {
    state.requests.push_back(Request{tag, label, pass, std::move(request)});
    for (auto& reply : state.replies) {
      const bool matches = reply.instruction ? state.requests.back().request.system.starts_with(*reply.instruction)
                                             : reply.label == label;
      // A used-up reply lets the search go on, so one reply with a count of 1 followed by another
      // under the same label gives two different answers in turn.
      if (!matches || (reply.times && *reply.times <= 0)) continue;
      if (reply.times) --*reply.times;
      return reply;
    }
    return std::nullopt;
  });
  if (!chosen) return discover::StageOutcome::failed(std::string(kNoStageReply));
  // This runs outside the lock, so it may call back into this model, for example to cancel or to
  // read the requests.
  if ((chosen)->while_out) (chosen)->while_out();
  return (chosen)->outcome;
}

// The call is only noted for the test to read; it does not stop a request under way.
void ScriptedStageModel::cancel(const std::string& tag) {
  state_.with_locked([&](State& state) { state.cancels.push_back(tag); });
}

// The file is checked here because its text is returned unparsed, and a missing one would
// otherwise pass as an empty reply.
std::string golden_stage_reply(std::string_view label) {
  std::ifstream file(std::filesystem::path(CORVALUNE_TEST_SUPPORT_DIR) / ".." / "discover" / "golden" /
                     "replies" / (std::string(label) + ".json"));
  if (!file) throw std::runtime_error("no golden reply for stage " + std::string(label));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The gate gets the run's own cancel flag. The caller keeps its pointer to the model and can read
// the requests afterwards.
void attach(discover::RunContext& run, const std::shared_ptr<ScriptedStageModel>& model) {
  run.model_client = discover::make_request_gate(model, run.cancel_flag);
}

}  // namespace corvalune::testing
