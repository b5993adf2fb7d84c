#pragma once
// A remembered claim as it is proposed to the ledger: six fields (subject, property, value, unit, status,
// timeframe) each tied word for word to the transcript sources that witness it, the literal candidate
// that carries the value, optional speech-act events, how the source asserts it, and which stage and
// model proposed it. Its compact JSON form is the stored payload and, hashed, the claim's fingerprint, so
// the exact bytes matter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::memory {

inline constexpr std::size_t kFieldTextLimit = 640;
inline constexpr std::size_t kFieldSpanLimit = 8;
inline constexpr std::size_t kQuoteLimit = 12'000;
inline constexpr std::size_t kCandidateLimit = 2'000;
inline constexpr std::size_t kSourceLimit = 32;
inline constexpr std::size_t kEventLimit = 4;
inline constexpr std::size_t kProtocolLimit = 160;
inline constexpr std::size_t kModelLimit = 240;
inline constexpr std::size_t kPayloadLimit = 32'000;

struct Span {
  std::uint64_t source_index = 0;
  std::string quote;
  bool operator==(const Span&) const = default;
};

// Unstated when the text is blank; an unstated field has no spans.
struct Field {
  std::string text;
  std::vector<Span> spans;
  bool operator==(const Field&) const = default;
};

// A word span [word_start, word_end) of one stored utterance, words split at white space.
struct Source {
  std::int64_t session_id = 0;
  std::string stable_id;
  std::int64_t recorded_at = 0;
  std::optional<std::string> speaker;
  std::string source;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t word_start = 0;
  std::int64_t word_end = 0;
  std::string text;
  bool operator==(const Source&) const = default;
};

struct SourceEvent {
  std::uint64_t source_index = 0;
  std::uint64_t candidate_source_index = 0;
  std::string state;
  std::string quote;
  bool operator==(const SourceEvent&) const = default;
};

struct Provenance {
  std::string protocol;  // "{stage protocol}:{sha-256 of the stage's instruction}"
  std::string model;
  std::optional<std::string> model_digest;
  bool operator==(const Provenance&) const = default;
};

struct Proposal {
  Field subject, property, value, unit, status, timeframe;
  std::vector<SourceEvent> events;
  std::string candidate;
  std::string assertion_basis;  // "statement", "unresolved", "question_only" or "confirmed_question"
  std::vector<Source> sources;
  Provenance provenance;
  bool operator==(const Proposal&) const = default;

  // The compact payload: keys in declaration order, "events" left out when empty, only the escapes JSON
  // requires. Fails only on text that is not UTF-8.
  Result<std::string> to_json() const;
  // Reads a stored payload strictly: every member required (events may be absent), none unknown, none
  // twice; integers where the record has them.
  static Result<Proposal> from_json(std::string_view text);
};

// The ten speech-act states of an event (and of a remembered claim's source event).
bool is_event_state(std::string_view state);

// The first rule the proposal breaks, as its sentence; nothing when it is sound.
Result<void> validate_proposal(const Proposal& proposal);

// Each source's speaker (empty when absent), a space and its text; the pieces joined by one space.
std::string claim_source_text(const std::vector<Source>& sources);

}  // namespace corvalune::memory
