#pragma once
// The ledger of remembered claims: learning a proposal (the only way a claim enters memory_claims), the
// reloading of a claim's transcript sources, and the two memory revision counters. A claim never outlives
// the words it quotes: the store's triggers delete it when its recording changes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "memory/proposal.h"

namespace corvalune::store {
class StoreHandle;
class Connection;
}  // namespace corvalune::store

namespace corvalune::memory {

// The transcript words a source names, as a passage with one row, for showing a remembered claim.
struct CanonicalPassage {
  std::string label;  // always empty
  std::string stable_id;
  std::string source;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t ts = 0;
  std::int64_t word_start = 0;
  std::int64_t word_end = 0;
  std::string text;  // the span's words joined by single spaces
  std::optional<std::string> title;
  std::int64_t session_id = 0;
  std::int64_t started_at = 0;
  bool operator==(const CanonicalPassage&) const = default;
};

// (source_revision, ledger_revision) of the memory_state row.
struct MemoryRevisions {
  std::int64_t source_revision = 0;
  std::int64_t ledger_revision = 0;
  bool operator==(const MemoryRevisions&) const = default;
};

// Validates the proposal, checks that none of its recordings changed after `expected_source_revision`,
// reloads every source and stores the claim with its sources in one transaction under the store lock.
// Learning the same payload twice answers the first claim's id and writes nothing.
Result<std::int64_t> learn_claim(store::StoreHandle& store, std::int64_t expected_source_revision,
                                 const Proposal& proposal);

// The utterance id and the canonical passage of one source, when the stored utterance still holds the
// source's words in a finished recording; otherwise one of the two source sentences.
Result<std::pair<std::int64_t, CanonicalPassage>> load_claim_sources(store::Connection& db,
                                                                     const Source& source);

// On a connection the caller holds.
Result<MemoryRevisions> load_memory_state(store::Connection& db);
Result<void> bump_ledger_revision(store::Connection& db);
// Takes the store lock itself: the recording's source revision, 0 when it has none.
Result<std::int64_t> session_source_revision(store::StoreHandle& store, std::int64_t session_id);

}  // namespace corvalune::memory
