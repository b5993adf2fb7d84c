#pragma once
// The Discover test kit: one small saved history and a scripted model keyed by stage label, so every
// Discover stage is tested against the same meetings.
//
//   DiscoverHistory history;                          // a real store in a temp folder, history written
//   auto run = history.new_run("When is the launch?"); // a research_runs row and its RunContext
//   auto model = std::make_shared<ScriptedStageModel>();
//   attach(run, model);                               // the run's client, behind its request gate
//   model->reply("controller", R"({"action":"answer",...})");
//   discover::call_model(run, "controller", ...);
//   model->requests()[0].label == "controller"
//
// The history (tests/support/scenarios/discover_history.json) is twelve recordings of a community
// kitchen's team in March 2025: speakers Priya, Tomás, Женя/Zhenya, Malik, Ana and the microphone ("Me"),
// decisions that change over time (launch March 3rd → 17th, budget 40k → 52k), one Russian recording, one
// untitled recording and one with an empty title. Recordings are named by their scenario key ("kickoff",
// "budget" …); passage() builds an evidence passage of chosen utterances as a search would find it.
// reopen() closes and opens the store again, as a restart does. golden_stage_reply(label) gives a reply
// that fits a stage's schema.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "discover/run/evidence.h"
#include "discover/model/model_client.h"
#include "discover/run/run_context.h"
#include "store/store_handle.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

struct HistoryRecording {
  std::string key;
  std::int64_t id = 0;
  std::optional<std::string> title;
  std::int64_t started_at = 0;
  std::optional<std::string> summary;
  std::vector<std::string> decisions;
  std::vector<discover::EvidenceRow> rows;  // word spans cover each whole utterance
};

class DiscoverHistory {
 public:
  // `options` open the store (a search worker for retrieval tests); reopen() uses them again.
  explicit DiscoverHistory(store::StoreOpenOptions options = {});

  store::StoreHandle& store() { return *store_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  // Closes the store and opens it again from its file.
  void reopen();

  const std::vector<HistoryRecording>& recordings() const { return recordings_; }
  const HistoryRecording& recording(std::string_view key) const;

  // A passage of the named utterances (all of them when none are named) of one recording.
  discover::EvidencePassage passage(std::string_view recording_key, std::vector<std::string> stable_ids = {},
                                    discover::FoundBy found_by = discover::FoundBy::direct,
                                    std::optional<std::string> chunk_id = std::nullopt,
                                    float score = 1.0f) const;

  // Inserts a research_runs row for `question` and returns a run context for it over this store.
  discover::RunContext new_run(std::string_view question = "What did we decide?");

 private:
  void open();

  TempDir dir_;
  store::StoreOpenOptions options_;
  std::unique_ptr<store::StoreHandle> store_;
  std::vector<HistoryRecording> recordings_;
};

// A scripted model at the run's model-client interface. Replies are keyed by stage label (taken from
// the request tag "discover-{run}-{label}-{pass}"); the first matching reply answers. Every request is
// recorded with its tag, label, pass and the request itself, and every cancel with its tag. A request
// without a reply fails with kNoStageReply.
inline constexpr std::string_view kNoStageReply = "The scripted stage model has no reply for this stage.";

class ScriptedStageModel final : public discover::StageClient {
 public:
  struct Reply {
    std::string label;
    discover::StageOutcome outcome;
    // Runs while the request is out, before the outcome returns (e.g. to set the run's cancel flag).
    std::function<void()> while_out = {};
    std::optional<int> times = {};  // answers at most this many requests
    // When set, the reply answers requests whose instruction (system text) begins with it, whatever their
    // label: requests that share one tag (document reading) are told apart by their instruction.
    std::optional<std::string> instruction = {};
  };
  struct Request {
    std::string tag;
    std::string label;
    std::uint32_t pass = 0;
    discover::StagePrompt request;
  };

  ScriptedStageModel& reply(std::string label, std::string text, std::optional<int> times = std::nullopt);
  ScriptedStageModel& add(Reply reply);
  // A reply to requests whose instruction begins with `instruction`.
  ScriptedStageModel& reply_to_instruction(std::string instruction, std::string text,
                                           std::optional<int> times = std::nullopt);

  std::vector<Request> requests() const;
  std::vector<std::string> cancels() const;
  std::vector<std::string> labels() const;
  // Every request as a golden prompt file shows it: label, budget, temperature, schema, system, user.
  std::string describe_requests() const;

  discover::StageOutcome complete_with_start_check(const std::string& tag,
                                                   discover::StagePrompt request,
                                                   const discover::TextCallback& on_text,
                                                   const discover::StartCheck& check) override;
  void cancel(const std::string& tag) override;

  // "discover-17-verify-evidence-claim-3" → ("verify-evidence-claim", 3).
  static std::pair<std::string, std::uint32_t> split_tag(std::string_view tag);

 private:
  struct State {
    std::vector<Reply> replies;
    std::vector<Request> requests;
    std::vector<std::string> cancels;
  };
  mutable base::Guarded<State> state_;
};

// The golden good reply of a stage label (tests/discover/golden/replies/{label}.json): a reply that fits
// the label's schema, to script a stage that only needs to get past reading.
std::string golden_stage_reply(std::string_view label);

// Attaches the scripted model to the run behind the run's request gate, as a real run's client is.
void attach(discover::RunContext& run, const std::shared_ptr<ScriptedStageModel>& model);

namespace kit {

// The stage replies that answer "When was the budget check-in?" from the kit's budget check-in
// recording itself: one branch, its contract, the controller's answer and the cited synthesis.
inline std::vector<std::pair<std::string, std::string>> budget_check_in_replies() {
  return {{"plan",
           R"({"question":"When was the budget check-in?","branches":[{"label":"budget check-in date","queries":["budget check-in"],"requirement":"The date of the budget check-in recording.","answer_from":"recording","coverage":"one"}]})"},
          {"contract",
           R"({"branches":[{"id":"B1","answer_from":"recording","coverage":"one","claim_act":"recording_time","claim_template":"The budget check-in took place on [ANSWER]","answer_kind":"date","subject_anchor":"budget check-in","timeframe":"none"}]})"},
          {"controller", R"({"action":"answer"})"},
          {"synthesis", "The budget check-in was on 10 March 2025 [E1]."},
          // The answer's checks, answered honestly: the one claim is the recording's date.
          {"answer-atomize",
           R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"The budget check-in was on 10 March 2025."}]}]})"},
          {"answer-atom-verify",
           R"({"lines":[{"id":"L1","decomposition":"COMPLETE","atoms":[{"id":"A1","verdict":"SUPPORT","reason":"the recording's date"}]}]})"}};
}

}  // namespace kit

}  // namespace corvalune::testing
