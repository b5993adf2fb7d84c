#pragma once
// A Discover run that another module asks for over chosen recordings (a briefing's discussion of the
// earlier meetings), on the asker's thread and through the asker's model client. The asker is created
// before Discover and shares an empty runner; Discover fills it in as its view is built.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "discover/model/model_client.h"

namespace corvalune::discover {

struct DiscussionRequest {
  std::string question = {};
  std::vector<std::int64_t> session_ids = {};
  std::shared_ptr<StageClient> model = {};
  std::shared_ptr<std::atomic<bool>> cancelled = {};
};

// `run` answers the run's id (it records its own end, whichever it is); an error is a failure to run it
// at all. Empty until Discover is built.
struct DiscussionRunner {
  std::function<Result<std::optional<std::int64_t>>(const DiscussionRequest&)> run;
};

}  // namespace corvalune::discover
