#pragma once
// The built-in demo meeting of the capture stand-in as the application keeps it after recording (the title
// and summary its reply book wrote, the transcript indexed in the chunks the application's indexer cuts,
// transcript search finding demo line 5 for the book's query), and a model that answers from a reply book
// through the stand-in's own reader and chooser, its text filled in as the stand-in fills it. Shared by the
// tests that ask Discover over the demo meeting.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "capture_service/reply_book.h"
#include "capture_service/reply_text.h"
#include "capture_service/scenario.h"
#include "discover/model/model_client.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "language_model/outcome.h"
#include "passages/scripted_worker.h"
#include "search/index/session_sync.h"
#include "sidecar/completion.h"
#include "sidecar/event_outcome.h"
#include "sidecar/transcript_events.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/discover_kit.h"
#include "support/temp_dir.h"

namespace corvalune::discover::demo_fixture {

using Json = nlohmann::json;

inline const std::filesystem::path kStandin = std::filesystem::path(CORVALUNE_TESTS_DIR) / ".." / "standins" / "capture_service";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The book's model replies, read and chosen by the stand-in's own reply book code.
class BookModel final : public StageClient {
 public:
  explicit BookModel(const Json& book) {
    auto read = capture_standin::parse_reply_book(book.dump());
    if (!read) throw std::invalid_argument("the stand-in refuses this reply book: " + read.error().text());
    if (read->llm) book_ = std::move(*read->llm);
  }

  StageOutcome complete_with_start_check(const std::string& tag, StagePrompt request, const TextCallback&,
                                         const StartCheck& check) override {
    if (check) {
      if (auto refused = check()) return *refused;
    }
    const auto label = testing::ScriptedStageModel::split_tag(tag).first;
    auto answer = state_.with_locked([&](State& state) -> StageOutcome {
      state.labels.push_back(label);
      const auto* reply = capture_standin::choose_reply(book_, state.uses, language_model::kConsumerDiscover,
                                                        request.system, request.user);
      if (reply == nullptr) {
        state.unanswered.push_back(label + " | " + request.system.substr(0, 60) + " | " + request.user.substr(0, 300));
        state.unanswered_requests.push_back(label + "\n" + request.system + "\n---\n" + request.user);
        return StageOutcome::failed("The stand-in's reply book has no reply for this request.");
      }
      if (reply->error) return StageOutcome::failed(*reply->error);
      auto filled = capture_standin::fill_reply_text(reply->text.value_or(""), request.user);
      if (filled.unmatched) {
        --state.uses[reply];
        state.unanswered.push_back(label + " | placeholder " + *filled.unmatched + " names no passage");
        state.unanswered_requests.push_back(label + "\nplaceholder " + *filled.unmatched + " names nothing in\n---\n" +
                                            request.user);
        return StageOutcome::failed("The stand-in's reply book has no reply for this request.");
      }
      return StageOutcome::reply(std::move(filled.text));
    });
    return answer;
  }
  void cancel(const std::string&) override {}

  std::vector<std::string> labels() const {
    return state_.with_locked_const([](const State& s) { return s.labels; });
  }
  std::vector<std::string> unanswered() const {
    return state_.with_locked_const([](const State& s) { return s.unanswered; });
  }
  // Each request the book had no reply for, whole: its label, instruction and user text (or the placeholder
  // of the reply that named nothing in it).
  std::vector<std::string> unanswered_requests() const {
    return state_.with_locked_const([](const State& s) { return s.unanswered_requests; });
  }

 private:
  struct State {
    std::vector<std::string> labels, unanswered, unanswered_requests;
    capture_standin::ReplyUses uses;
  };
  capture_standin::LlmBook book_;
  mutable base::Guarded<State> state_;
};

// One utterance of the demo meeting as the stand-in plays it (a later event with the same id replaces it).
struct DemoLine {
  std::string id, source, speaker, text;
  std::int64_t start_ms = 0, end_ms = 0;
};

inline std::vector<DemoLine> demo_meeting() {
  const std::string source = read_file(kStandin / "demo_scenario.cpp");
  const auto begin = source.find("R\"jsonl(");
  const auto end = source.find(")jsonl\"");
  std::istringstream lines(source.substr(begin + 8, end - begin - 8));
  std::vector<DemoLine> meeting;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() != '{') continue;
    const Json entry = Json::parse(line);
    const Json& event = entry.at("event");
    if (event.at("event") != "utterance") continue;
    DemoLine demo{event.at("id").get<std::string>(),      event.at("source").get<std::string>(),
                  event.at("speaker").get<std::string>(), event.at("text").get<std::string>(),
                  event.at("start_ms").get<std::int64_t>(), event.at("end_ms").get<std::int64_t>()};
    auto same = std::find_if(meeting.begin(), meeting.end(), [&](const DemoLine& l) { return l.id == demo.id; });
    if (same != meeting.end()) *same = demo;
    else meeting.push_back(demo);
  }
  return meeting;
}

inline Json demo_book() { return Json::parse(read_file(kStandin / "books" / "discover-demo.json")); }

// A second, smaller meeting a few questions need beside the demo: a question no one answers in words, a
// hiring plan told in parts, and a date that is moved. The stand-in plays it from this scenario file.
inline const std::filesystem::path kSecondScenario = kStandin / "demo" / "hiring-and-launch-sync.jsonl";

// The transcript the stand-in hands over when a recording of `scenario` stops: every utterance it played,
// a later one with the same id replacing the earlier, as the application reads it.
inline std::vector<sidecar::LiveUtterance> played_transcript(const std::filesystem::path& scenario) {
  auto played = capture_standin::load_scenario(scenario);
  if (!played) throw std::invalid_argument("the stand-in refuses the scenario: " + played.error().text());
  Json utterances = Json::array();
  for (const auto& entry : played->entries) {
    if (entry.kind != capture_standin::ScenarioEntry::Kind::event || entry.event_name != "utterance") continue;
    Json event = Json::parse(entry.text);
    auto same = std::find_if(utterances.begin(), utterances.end(),
                             [&](const Json& earlier) { return earlier.at("id") == event.at("id"); });
    if (same != utterances.end()) *same = std::move(event);
    else utterances.push_back(std::move(event));
  }
  return sidecar::read_transcript_rows(utterances);
}

// A store holding only the demo meeting (or the lines given in its place), and its scripted search worker.
// A second meeting can be added beside it.
class DemoMeeting {
 public:
  explicit DemoMeeting(const Json& book = demo_book(), const std::vector<DemoLine>& lines = demo_meeting()) {
    store::StoreOpenOptions options;
    options.start_search_worker = [this](const std::filesystem::path&, const std::filesystem::path&)
        -> Result<std::unique_ptr<store::SearchWorker>> {
      auto worker = std::make_unique<testing::ScriptedWorker>();
      worker_ = worker.get();
      return worker;
    };
    store_ = std::move(*store::StoreHandle::open(dir_.path(), options));
    written_ = [replies = book.at("llm").at("replies")](std::string_view prefix, std::string_view spoken) {
      for (const auto& reply : replies) {
        const auto heard = reply.value("user_contains", Json(""));
        if (reply.value("system_prefix", "").starts_with(prefix) &&
            (!heard.is_string() || spoken.find(heard.get<std::string>()) != std::string_view::npos))
          return reply.at("text").get<std::string>();
      }
      return std::string();
    };
    // The summary the book wrote of the transcript, and the title it gave the summary, when it was saved.
    std::string spoken;
    for (const auto& line : lines) spoken += line.text + "\n";
    const std::string summary = written_("Summarize a meeting transcript.", spoken);
    // Transcript search finds the chunks holding demo line 5 for the book's query.
    recording_ = add_recording(written_("You name a meeting recording.", summary), summary, 1765900000, lines);
    index_recording(recording_, {{"demo line 5",
                                  {"screenshots friday", "screenshots Friday", "screenshots by friday",
                                   "screenshots by Friday"}}});
  }

  // Records the second meeting a day before the demo, as a recording of the stand-in playing its scenario
  // stores it (one speaker's lines close together become one row); its id.
  std::int64_t add_second_meeting() {
    const auto transcript = played_transcript(kSecondScenario);
    std::string spoken;
    for (const auto& line : transcript) spoken += line.text + "\n";
    const std::string summary = written_("Summarize a meeting transcript.", spoken);
    const std::int64_t recording =
        record(transcript, written_("You name a meeting recording.", summary), summary, 1765813600);
    index_recording(recording, {{"second line 1", {"laptops twelve", "twelve laptops", "laptops"}},
                                {"second line 3", {"analysts", "analysts hiring", "hiring analysts"}},
                                {"second line 4", {"launch review", "launch review date"}}});
    return recording;
  }

  store::StoreHandle& store() { return *store_; }
  std::int64_t recording() const { return recording_; }
  // The folder of the meeting's database file.
  const std::filesystem::path& data_dir() const { return dir_.path(); }

 private:
  // One saved meeting, its lines stored as given.
  std::int64_t add_recording(const std::string& title, const std::string& summary, std::int64_t started_at,
                             const std::vector<DemoLine>& lines) {
    auto db = store_->connection();
    EXPECT_TRUE(db);
    auto session = (*db)->prepare("INSERT INTO sessions(started_at, ended_at, title, summary) VALUES(?1, ?2, ?3, ?4)");
    EXPECT_TRUE(session && session->bind_all(started_at, started_at + 25, title, summary) && session->execute());
    const std::int64_t recording = (*db)->last_insert_rowid();
    std::int64_t idx = 0;
    for (const auto& line : lines) {
      auto insert = (*db)->prepare(
          "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      EXPECT_TRUE(insert && insert->bind_all(recording, idx++, line.id, line.source, line.start_ms, line.end_ms,
                                              started_at + line.start_ms / 1000, line.speaker, line.text) &&
                  insert->execute());
    }
    return recording;
  }

  // One recording as the application stores it: each played line as it arrives live, then the final
  // transcript, then the finish that merges one speaker's close lines into paragraphs; dated `started_at`
  // (the stored rows' times with it) and given the title and summary the model wrote.
  std::int64_t record(const std::vector<sidecar::LiveUtterance>& transcript, const std::string& title,
                      const std::string& summary, std::int64_t started_at) {
    for (const auto& row : transcript) {
      sidecar::EventOutcome live;
      live.live_row = row;
      EXPECT_TRUE(sidecar::store_transcript(*store_, live));
    }
    const auto recording = store_->recording_in_progress();
    EXPECT_TRUE(recording);
    sidecar::EventOutcome stopped;
    stopped.final_transcript = transcript;
    EXPECT_TRUE(sidecar::store_transcript(*store_, stopped));
    EXPECT_TRUE(sidecar::finish_live_recording(*store_, std::nullopt));
    auto db = store_->connection();
    EXPECT_TRUE(db);
    auto date = (*db)->prepare(
        "UPDATE sessions SET ended_at = ?2 + ended_at - started_at, started_at = ?2, title = ?3, summary = ?4 "
        "WHERE id = ?1");
    EXPECT_TRUE(date && date->bind_all(*recording, started_at, title, summary) && date->execute());
    auto times = (*db)->prepare("UPDATE utterances SET ts = ?2 + start_ms / 1000 WHERE session_id = ?1");
    EXPECT_TRUE(times && times->bind_all(*recording, started_at) && times->execute());
    return recording.value_or(0);
  }

  // A saved meeting's stored rows as the application indexes them: in the chunks its indexer cuts, every
  // spoken word known to the index (which folds case, so a word counts alike however a query writes it),
  // and each listed query text finding the chunks holding the row whose text holds the listed words.
  void index_recording(std::int64_t recording,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& finds) {
    auto db = store_->connection();
    EXPECT_TRUE(db);
    std::vector<search::index::SnapshotUtterance> spoken;
    {
      auto rows = (*db)->prepare(
          "SELECT stable_id, source, speaker, text FROM utterances WHERE session_id = ?1 ORDER BY start_ms, idx");
      EXPECT_TRUE(rows && rows->bind(1, recording));
      while (rows->step().value_or(false))
        spoken.push_back({rows->column_text(0), rows->column_text(1), rows->column_optional_text(2), rows->column_text(3)});
    }
    std::map<std::string, std::vector<testing::SearchHit>> found;  // by stable id
    for (const auto& chunk :
         search::index::build_chunks(recording, search::index::turn_units(spoken), std::nullopt, std::nullopt)) {
      for (std::size_t position = 0; position < chunk.mappings.size(); ++position) {
        const auto& row = chunk.mappings[position];
        auto insert = (*db)->prepare(
            "INSERT INTO index_chunk_rows(chunk_id, session_id, row_position, stable_id, word_start, word_end) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        EXPECT_TRUE(insert &&
                    insert->bind_all(chunk.chunk_id, recording, static_cast<std::int64_t>(position),
                                     row.stable_id, static_cast<std::int64_t>(row.word_start),
                                     static_cast<std::int64_t>(row.word_end)) &&
                    insert->execute());
        auto& hits = found[row.stable_id];
        if (hits.empty() || hits.back().chunk_id != chunk.chunk_id) hits.push_back(testing::hit(chunk.chunk_id, 2.0f));
      }
    }
    worker_->set_documents(++recordings_);
    for (const auto& line : spoken) {
      std::string word;
      for (char c : line.text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
          word += c;
        } else if (!word.empty()) {
          std::string lower = word;
          std::transform(lower.begin(), lower.end(), lower.begin(),
                         [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
          for (const auto& form : {word, lower}) {
            if (words_[form].insert(recording).second) worker_->set_count(form, words_[form].size());
          }
          word.clear();
        }
      }
    }
    for (const auto& [words, texts] : finds) {
      auto row = std::find_if(spoken.begin(), spoken.end(),
                              [&](const auto& line) { return line.text.find(words) != std::string::npos; });
      EXPECT_NE(row, spoken.end()) << "no stored row holds " << words;
      if (row == spoken.end()) continue;
      for (const auto& text : texts) worker_->on_search(text, found[row->stable_id]);
    }
  }

  testing::TempDir dir_;
  // The text of the book's first reply to an instruction opening with `prefix` over a text that holds
  // `spoken`.
  std::function<std::string(std::string_view prefix, std::string_view spoken)> written_;
  std::unique_ptr<store::StoreHandle> store_;
  testing::ScriptedWorker* worker_ = nullptr;
  std::int64_t recording_ = 0;
  std::uint64_t recordings_ = 0;
  std::map<std::string, std::set<std::int64_t>> words_;  // the recordings each word form is spoken in
};

// Asks `question` through the research pipeline inside run_to_completion, as the application runs it:
// across every recording, or within `recording` alone (the meeting's own chat, which reads it in full).
inline Result<RunView> ask_demo(DemoMeeting& meeting, std::int64_t recording,
                                const std::shared_ptr<BookModel>& model, RunContext& run,
                                std::string_view question, bool this_meeting) {
  {
    auto db = meeting.store().connection();
    EXPECT_TRUE(db);
    auto insert = (*db)->prepare(
        "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
        "VALUES(1765900100, ?1, ?2, ?3, 'planning')");
    EXPECT_TRUE(insert &&
                insert->bind_all(question, this_meeting ? "selected" : "all",
                                 this_meeting ? "[" + std::to_string(recording) + "]" : std::string("[]")) &&
                insert->execute());
    run.run_id = (*db)->last_insert_rowid();
  }
  run.store = &meeting.store();
  run.question = std::string(question);
  run.now = 1765900100;
  if (this_meeting) run.scope = RecordingScope{RecordingScope::Kind::selected, {recording}};
  run.model_client = make_request_gate(model, run.cancel_flag);
  RunMemory memory;
  const ResearchStages stages = research_stages();
  return run_to_completion(run, memory, [&] { return stages.pipeline(run, memory, {}); }, {});
}

}  // namespace corvalune::discover::demo_fixture
