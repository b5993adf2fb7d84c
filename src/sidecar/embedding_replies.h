#pragma once
// Replies to embedding requests sent to the capture service. A requester registers its request id
// before it writes the command and waits on it; the output reader fills the entry when the reply
// arrives, and fails every waiting entry when the service's output ends.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvalune::sidecar::embedding_replies {

// The concatenated vectors (each component one float) or a failure text.
using Reply = Result<std::vector<float>>;

// Registers a waiting entry; false when the id is already registered.
bool register_request(const std::string& id);
// Waits until the entry is answered or the deadline passes, then removes it. None at the deadline or
// when the id was never registered.
std::optional<Reply> wait(const std::string& id, std::chrono::steady_clock::time_point deadline);
// Removes an entry without waiting (an abandoned request).
void forget(const std::string& id);

// The reader's side. Replaces the content of a registered entry and wakes its waiter; an id nobody
// registered is dropped (false).
bool answer(const std::string& id, Reply reply);
// Every entry still waiting gets the failure `text`.
void fail_waiting(const std::string& text);

}  // namespace corvalune::sidecar::embedding_replies
