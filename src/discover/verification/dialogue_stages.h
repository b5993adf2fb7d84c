#pragma once
// The dialogue checks of a research run: the run context as the dialogue graph's run (each stage asked
// through the budgeted stage call with its label's reply schema, the reply read the one tolerant way),
// and the run's evidence passages as the turn packet reads them.

#include <span>
#include <string>
#include <vector>

#include "discover/dialogue_graph/correspondence.h"
#include "discover/dialogue_graph/dialogue_run.h"
#include "discover/dialogue_graph/packet.h"
#include "discover/run/evidence.h"

namespace corvalune::discover {

struct RunContext;

class RunDialogue final : public dialogue_graph::DialogueRun {
 public:
  explicit RunDialogue(RunContext& run) : run_(run) {}

  bool ask(const dialogue_graph::StageRequest& request,
           const dialogue_graph::ReplyCandidate& accept) override;
  store::StoreHandle* store() override;
  std::optional<std::int64_t> memory_source_revision() const override;
  std::string model_descriptor() const override;
  std::int64_t run_id() const override;
  std::int64_t question_time() const override;
  std::int32_t utc_offset() const override;
  std::uint32_t model_calls() const override;

 private:
  RunContext& run_;
};

dialogue_graph::SourcePassage dialogue_passage(const EvidenceEntry& entry);
// The run's passages of the keys, in key order (keys that name no passage are skipped).
std::vector<dialogue_graph::SourcePassage> dialogue_passages(const RunContext& run,
                                                             std::span<const std::string> keys);

// What the fact correspondence check reads of the run for a branch (none: no branch request, the neutral
// contract).
dialogue_graph::CorrespondenceContext correspondence_context(const RunContext& run,
                                                             std::optional<std::uint64_t> branch);

}  // namespace corvalune::discover
