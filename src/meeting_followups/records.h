#pragma once
// The records every follow-up stage hands to the next: the meeting snapshot a request starts from, the
// source excerpts the model sees, the model handle, proposed changes and their evidence, a pass's result,
// and the two fingerprints (meeting and evidence) that tell a writer the meeting moved on or that two
// follow-ups rest on the same transcript row. None is stored in this form.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/store.h"

namespace corvalune::meeting_followups {

using summary::PromptSource;

// The source with its keys in their declared order (key, kind, name, text, start_ms, document_id).
std::string serialize(const PromptSource& source);
// The source as a JSON value; the stages send whole messages with their keys in byte order.
nlohmann::json to_json_value(const PromptSource& source);

struct ExistingFollowUp {
  std::string id = {};  // "builder:<run>:<node>", "legacy:<suggestion>" or "pending:<index>"
  std::string title = {};
  std::string text = {};
  std::string local_status = {};
  std::string node = {};
  std::optional<std::string> owner = {};
  std::optional<std::string> due = {};
  std::optional<std::string> source_binding = {};  // evidence fingerprint of the item's transcript row
  std::int64_t run_id = 0;
  bool editable = false;

  bool operator==(const ExistingFollowUp&) const = default;
};

struct FollowUpContext {
  std::string fingerprint = {};  // the meeting fingerprint
  std::vector<PromptSource> sources = {};
  std::vector<ExistingFollowUp> existing = {};
  std::string title = {};
};

// One proposed or edited follow-up; every field optional.
struct Change {
  std::optional<std::string> id = {}, title = {}, text = {}, owner = {}, due = {}, status = {}, source_key = {},
      quote = {};

  bool operator==(const Change&) const = default;
};

struct VerifiedAction {
  PromptSource source = {};
  std::vector<PromptSource> context = {};
  std::optional<std::string> evidence = {};
  bool is_request = false;
};

struct AcceptedChange {
  Change change = {};
  std::optional<VerifiedAction> verified = {};
};

struct ProposalSet {
  std::string fingerprint = {};
  std::vector<AcceptedChange> accepted = {};
  std::uint64_t skipped = 0;
  std::uint64_t unsupported = 0;
  bool create = false;
};

// How every stage talks to the model: one generation (its reply text, or a failure message; a
// cancellation is reported as cancelled) and the model's context window in tokens.
struct ModelReply {
  enum class Kind { completed, cancelled, failed };
  Kind kind = Kind::completed;
  std::string text = {};
};
struct FollowUpRequest {
  std::string system = {};
  std::string user = {};
  nlohmann::json output_schema = {};
  std::uint32_t max_tokens = 1400;
  double temperature = 0.0;
};
struct ModelHandle {
  std::function<ModelReply(const std::string& consumer, const FollowUpRequest& request)> complete;
  std::function<std::uint32_t()> context_window;
};

// The lowercase hexadecimal SHA-256 of the compact array [start_ms or null, text, name].
std::string evidence_fingerprint(std::optional<std::int64_t> start_ms, std::string_view text, std::string_view name);

// The payload shapes of the stages, keys in byte order, absent values null.
nlohmann::json write_change_json(const Change& change);
nlohmann::json write_changes_json(const std::vector<Change>& changes);
nlohmann::json write_editable_item_json(const ExistingFollowUp& item);

}  // namespace corvalune::meeting_followups
