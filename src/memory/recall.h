#pragma once
// Recall of remembered claims for a Discover question: the claims the full-text index matches, limited to
// what the run's frozen ledger revision held and to the run's recordings, whose payload still reads and
// validates and whose every source still holds the words it quotes. Recall only reads; its caller holds
// the store lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "memory/ledger.h"
#include "memory/proposal.h"

namespace corvalune::store {
class Connection;
}

namespace corvalune::memory {

struct MemoryQuery {
  std::string match;  // an FTS5 expression
  MemoryRevisions revisions;
  std::optional<std::string> scope_json;  // JSON array of recording ids; none: no recording limit
  // The recordings of the run's scope when its kind names recordings; every source must lie in them.
  std::optional<std::vector<std::int64_t>> scope_recordings;
  std::int64_t row_limit = 3;
  std::vector<std::string> numbers;  // number tokens the claim's candidate must carry; empty: no filter
  std::size_t claim_limit = 2;
};

struct RecalledClaim {
  std::int64_t id = 0;
  std::int64_t learned_at = 0;
  std::int64_t learned_revision = 0;
  Proposal proposal;
  bool operator==(const RecalledClaim&) const = default;
};

struct MemoryRecall {
  std::vector<RecalledClaim> claims;
  std::string coverage = "partial";
  MemoryRevisions revisions;
  bool more = false;
};

// A stored claim whose payload no longer reads or validates is skipped (its id written to standard
// error, never its text) and the others are recalled; only a failing statement fails the recall.
Result<MemoryRecall> recall_claims(store::Connection& db, const MemoryQuery& query);

// The number tokens of a text in order: an optional sign ("+", "-", U+2212) directly before a digit,
// then digits joined by "," "-" "." "/" or ":" when a digit follows directly.
std::vector<std::string> extract_numbers(std::string_view text);

}  // namespace corvalune::memory
