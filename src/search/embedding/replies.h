#pragma once
// Replies to embedding requests sent to the capture service. A requester registers its request id
// before it writes the command and waits on it; the output reader fills the entry when the reply
// arrives, and fails every waiting entry when the service's output ends.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

namespace corvalune::search::embedding {

// The concatenated vectors (each component one float) or a failure text.
using Reply = Result<std::vector<float>>;

// How a wait ended: answered (the entry is removed and its answer returned), at the deadline with the
// entry still waiting (it is removed), or with the entry gone (forgotten meanwhile, or never registered).
struct Waited {
  enum class End : std::uint8_t { answered, deadline, gone };
  End end = End::gone;
  Reply reply;  // the answer, when answered
};

// One map behind one lock, with one wake-up that every waiter watches.
class ReplyTable {
 public:
  // Registers a waiting entry. An entry already registered under the id is set back to waiting and its
  // answer dropped (false then).
  bool register_request(const std::string& id);
  // Waits until the entry is answered, is removed or the deadline passes; an entry still there is removed.
  Waited wait_for_answer(const std::string& id, std::chrono::steady_clock::time_point deadline);
  // Removes an entry without waiting (an abandoned request).
  void forget(const std::string& id);
  // Replaces the content of a registered entry and wakes its waiter; an id nobody registered is dropped
  // (false).
  bool answer(const std::string& id, Reply reply);
  // Every entry still waiting gets the failure `text`.
  void fail_waiting(const std::string& text);

 private:
  using Entries = std::map<std::string, std::optional<Reply>>;  // none: still waiting
  base::Guarded<Entries> entries_;
};

}  // namespace corvalune::search::embedding
