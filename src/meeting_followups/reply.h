#pragma once
// Typed reply records of the follow-up stages and the one routine that reads them from a model reply:
// the first JSON object of the reply (or all from its first brace), closed once when it was cut off, and
// read once more after unescaping backslash-quotes. A record is an object of exactly its fields or an array of its values in
// field order; unknown or repeated keys, missing required fields and wrong types make the read fail.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/vocabulary.h"
#include "meeting_followups/records.h"

namespace corvalune::meeting_followups {

inline constexpr std::string_view kNoJsonObject = "no JSON object in reply";

// The JSON schema of an object of exactly `properties`, every one of them required: the form of the
// records asked of the model.
nlohmann::json closed_object_schema(nlohmann::json properties);

// Reads the text of one record candidate with `read_text`, following the recovery steps above.
template <class T, class Read>
Result<T> read_typed_reply(std::string_view reply, Read&& read_text) {
  std::string_view candidate;
  bool balanced = false;
  if (auto object = base::json::first_json_object(reply)) {
    candidate = *object;
    balanced = true;
  } else {
    const std::size_t brace = reply.find('{');
    if (brace == std::string_view::npos) return fail(uncoded, std::string(kNoJsonObject));
    candidate = reply.substr(brace);
  }
  Result<T> first = read_text(candidate);
  if (first) return first;
  // Only a reply that was cut off is closed: closing a complete object would drop a key that is not a field.
  if (!balanced) {
    if (auto repaired = base::json::truncated_json_cut_points(candidate)) {
      if (Result<T> again = read_text(*repaired)) return again;
    }
  }
  std::string unescaped;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '\\' && i + 1 < reply.size() && reply[i + 1] == '"') continue;
    unescaped += reply[i];
  }
  if (unescaped == reply) return first;
  auto object = base::json::first_json_object(unescaped);
  if (!object) return first;
  if (Result<T> again = read_text(*object)) return again;
  return first;
}

// Key-mode source selection.
struct Selected {
  std::vector<std::string> sources;
};
// Excerpt-mode source selection.
struct Excerpt {
  std::string key;
  std::string quote;
};
struct Extract {
  std::vector<Excerpt> excerpts;
};

// The verification stages' replies.
struct Binding {
  std::optional<std::string> action_quote;
  std::vector<std::string> context_keys;
};
struct Clause {
  std::optional<std::string> action_quote;
};
// The closed words of the stage replies, each table pairing a value with the word the model writes for it,
// in the order the reply schemas list them.
enum class SpeechAct { future_promise, future_request, future_assignment, status_question, other };
inline constexpr base::Vocabulary<SpeechAct, 5> kSpeechActWords{{{
    {SpeechAct::future_promise, "future_promise"},
    {SpeechAct::future_request, "future_request"},
    {SpeechAct::future_assignment, "future_assignment"},
    {SpeechAct::status_question, "status_question"},
    {SpeechAct::other, "other"},
}}};
enum class Reference { resolved_or_explicit, unresolved };
inline constexpr base::Vocabulary<Reference, 2> kReferenceWords{{{
    {Reference::resolved_or_explicit, "resolved_or_explicit"},
    {Reference::unresolved, "unresolved"},
}}};
enum class ActorKind { self, named, unspecified };
inline constexpr base::Vocabulary<ActorKind, 3> kActorKindWords{{{
    {ActorKind::self, "self"},
    {ActorKind::named, "named"},
    {ActorKind::unspecified, "unspecified"},
}}};
enum class Relation { stated, not_stated };
inline constexpr base::Vocabulary<Relation, 2> kRelationWords{{{
    {Relation::stated, "stated"},
    {Relation::not_stated, "not_stated"},
}}};

struct Intent {
  SpeechAct speech_act = SpeechAct::other;
  Reference reference = Reference::resolved_or_explicit;
};
struct Actor {
  ActorKind actor_kind = ActorKind::unspecified;
  std::optional<std::string> actor_name;
};
struct Timing {
  std::optional<std::string> due_quote;
};
struct Time {
  std::optional<std::uint64_t> start_token;
  std::optional<std::uint64_t> end_token;
};
struct FieldAudit {
  Relation performer_relation = Relation::stated;
  Relation timing_relation = Relation::stated;
};

// The proposal engine's replies.
struct ProposedTask {
  std::string title;
  std::string text;
  std::string source_key;
};
struct Proposals {
  std::vector<ProposedTask> changes;
  bool has_more = false;
};
struct Plan {
  std::vector<Change> changes;
  bool has_more = false;
};
// The fields an owner's update names.
struct EditContract {
  std::vector<std::string> fields;
  std::vector<std::string> clears;
  bool single_item = false;
};
// The owner passes' audit.
struct RequestAudit {
  bool authorized = false;
  bool duplicate = false;
};

// Each reads exactly one record from a candidate text (the routine above chooses the candidates).
Result<Selected> read_selected(std::string_view text);
Result<Extract> read_extract(std::string_view text);
Result<Binding> read_binding(std::string_view text);
Result<Clause> read_clause(std::string_view text);
Result<Intent> read_intent(std::string_view text);
Result<Actor> read_actor(std::string_view text);
Result<Timing> read_timing(std::string_view text);
Result<Time> read_time(std::string_view text);
Result<FieldAudit> read_field_audit(std::string_view text);
Result<Change> read_change(std::string_view text);
Result<Proposals> read_proposals(std::string_view text);
Result<Plan> read_plan(std::string_view text);
Result<EditContract> read_edit_contract(std::string_view text);
Result<bool> read_equivalence(std::string_view text);    // same_action
Result<bool> read_merge_audit(std::string_view text);    // authorized
Result<std::string> read_duplicate(std::string_view text);         // same_action, different_action
Result<std::string> read_support_relation(std::string_view text);  // supported, unsupported
Result<RequestAudit> read_request_audit(std::string_view text);

}  // namespace corvalune::meeting_followups
