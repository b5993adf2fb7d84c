#pragma once
// What the dialogue checks need of the research run that verifies a candidate: one budgeted stage call
// at a time, and for learning a checked fact the store, the memory source revision the run read and the
// descriptor of its model. The Discover run implements it over its run context (discover/dialogue_stages.h);
// tests may implement it directly.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover::dialogue_graph {

inline constexpr float kDialogueTemperature = 0.1f;

struct StageRequest {
  std::string_view label;
  std::string_view system;
  std::string user;
  std::uint32_t max_tokens = 0;
  // A schema built for this call; none sends the label's own reply schema.
  const nlohmann::json* schema = nullptr;
};

// Offered each JSON object text the reply reading finds, in its order of fallbacks; true takes it.
using ReplyCandidate = std::function<bool(std::string_view json)>;

class DialogueRun {
 public:
  virtual ~DialogueRun() = default;
  // Calls the stage at temperature 0.1 with its label's reply schema and reads the reply: true when a
  // reply came back and `accept` took one of its candidate objects. A failed, refused or cancelled call
  // and an unreadable reply both give false; no message is kept.
  virtual bool ask(const StageRequest& request, const ReplyCandidate& accept) = 0;
  // The store the run reads (null when there is none).
  virtual store::StoreHandle* store() = 0;
  // The memory source revision read when the run began; none when the run learns no claims.
  virtual std::optional<std::int64_t> memory_source_revision() const = 0;
  // The run's model as "{provider}:{model}".
  virtual std::string model_descriptor() const = 0;
  // The run's id, its fixed clock (Unix seconds) and the local zone's offset from UTC when it began.
  virtual std::int64_t run_id() const = 0;
  virtual std::int64_t question_time() const = 0;
  virtual std::int32_t utc_offset() const = 0;
  // The model calls the run has made so far.
  virtual std::uint32_t model_calls() const = 0;
};

// Asks the stage and reads the reply as `Record` (its static from_json); none when nothing was read.
template <class Record>
std::optional<Record> ask_record(DialogueRun& run, const StageRequest& request) {
  std::optional<Record> read;
  run.ask(request, [&](std::string_view json) {
    auto record = Record::from_json(json);
    if (!record) return false;
    read = std::move(*record);
    return true;
  });
  return read;
}

}  // namespace corvalune::discover::dialogue_graph
