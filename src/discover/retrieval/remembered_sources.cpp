/*
 * Brings evidence back for an unanswered branch from claims remembered in an earlier ledger
 * snapshot. The branch's subject and label become a full-text query; the recalled claims are
 * checked against the ledger, their sources are reloaded from the store and grouped into passages
 * by recording. The passages then go through the same admission as other evidence, and each new
 * key is tied to its claim in run.controller.remembered_claims. A claim that fails a check is
 * passed over, while store errors end the call.
 */
#include "discover/retrieval/remembered_sources.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "discover/run/run_context.h"
#include "memory/ledger.h"
#include "memory/recall.h"
#include "search/ranking/ranking.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {

namespace {

constexpr std::size_t kRecallTerms = 16;
constexpr std::size_t kRecalledClaims = 2;

// True for text made only of numeric characters, white space and the listed signs, U+2212 being
// the minus sign: "12.5 %" passes, "Q3" does not. Empty text passes too.
bool is_numbers_only(std::string_view text) {
  for (char32_t c : base::decode_utf8(text)) {
    if (base::is_white_space(c) || c == U'.' || c == U',' || c == U'-' || c == U'+' || c == U'/' ||
        c == U':' || c == U'%' || c == U'\u2212')
      continue;
    if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE) continue;
    return false;
  }
  return true;
}

// " AND " keeps a single hyphenated or underscored identifier together; anything else matches any term.
std::string_view term_joiner(std::string_view text) {
  // For example, "build-42" gives AND, "build-42 status" gives OR because of the space, and
  // "2024-10" gives OR because it has no letter.
  bool white = false, letter = false;
  for (char32_t c : base::decode_utf8(text)) {
    white = white || base::is_white_space(c);
    letter = letter || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
  }
  const bool joined = text.find('_') != std::string_view::npos || text.find('-') != std::string_view::npos;
  return !white && joined && letter ? " AND " : " OR ";
}

std::string fingerprint(std::string_view payload) {
  base::Sha256 hash;
  hash.update(payload);
  return base::to_hex(hash.finish());
}

struct BuiltPassage {
  std::int64_t claim = 0;
  EvidencePassage passage;
};

// True only when the claim is still stored, was learned no later than the given revision and has
// the same fingerprint, so a claim changed since then does not count.
Result<bool> claim_unchanged(store::Connection& db, std::int64_t claim, std::int64_t revision,
                             const std::string& print) {
  auto statement = TRY(db.prepare(
      "SELECT EXISTS(SELECT 1 FROM memory_claims WHERE id=?1 AND learned_revision<=?2 AND fingerprint=?3)"));
  TRY(statement.bind_all(claim, revision, print));
  if (!TRY(statement.step())) return false;
  return statement.column_int64(0) != 0;
}

EvidenceRow row_of(const memory::CanonicalPassage& source) {
  EvidenceRow row;
  row.stable_id = source.stable_id;
  row.source = source.source;
  row.speaker = source.speaker;
  row.start_ms = source.start_ms;
  row.end_ms = source.end_ms;
  row.ts = source.ts;
  row.text = source.text;
  row.word_start = source.word_start;
  row.word_end = source.word_end;
  return row;
}

}  // namespace

Result<std::vector<std::string>> remembered_source_evidence(RunContext& run, std::uint64_t branch_index,
                                                            std::span<const std::string> current_keys) {
  std::vector<std::string> result;
  if (branch_index >= run.branches.size()) return result;
  const auto& branch = run.branches[branch_index];
  // 1. Only a branch still lacking an answer, and only once per run.
  if (branch.status != BranchStatus::partial && branch.status != BranchStatus::missing) return result;
  // The insert tests and marks in one step, ahead of the checks below: a branch that stops later
  // for want of a snapshot or terms still counts as consulted.
  if (!run.controller.memory_consulted_branches.insert(branch_index).second) return result;
  // 2. Recall text: the subject anchor, then the label.
  std::string text;
  if (auto anchor = run.contracts.subject_anchors.find(branch_index);
      anchor != run.contracts.subject_anchors.end() && !base::is_blank(anchor->second))
    text = anchor->second;
  if (!base::is_blank(branch.label)) text += (text.empty() ? "" : " ") + branch.label;
  // 3. Snapshot.
  if (!run.controller.memory_snapshot) return result;
  // Both revisions of this one snapshot go into the query, and its ledger revision is used again
  // to verify the claims, so recall and check refer to the same state.
  const auto snapshot = *run.controller.memory_snapshot;
  // 4. Terms, quoted for the full-text match.
  auto terms = search::ranking::distinct_query_terms(text);
  if (terms.size() > kRecallTerms) terms.resize(kRecallTerms);
  if (terms.empty()) return result;
  // 5–7. Numbers, joiner and row limit.
  std::vector<std::string> numbers;
  if (is_numbers_only(text)) numbers = memory::extract_numbers(text);
  std::string match;
  for (const auto& term : terms) {
    std::string quoted = "\"";
    // A quote inside a quoted term must be doubled, or it would end the term early: ab"c becomes
    // "ab""c".
    for (char c : term) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    // The joiner is chosen from the whole recall text, not from the single term, so one query
    // never mixes AND with OR.
    match += (match.empty() ? std::string() : std::string(term_joiner(text))) + quoted;
  }
  memory::MemoryQuery query;
  query.match = std::move(match);
  query.revisions = {snapshot.source_revision, snapshot.ledger_revision};
  // 8. Scope filter for runs limited to their recordings.
  const bool scoped = run.scope.restricts_search();
  if (scoped) {
    query.scope_json = base::json::to_compact_string(nlohmann::json(run.scope.recording_ids));
    query.scope_recordings = run.scope.recording_ids;
  }
  // Without numbers the row limit is 3, one above the claim limit of 2. The claim limit is the
  // same in both cases.
  query.row_limit = numbers.empty() ? static_cast<std::int64_t>(kRecalledClaims + 1) : 129;
  query.numbers = std::move(numbers);
  query.claim_limit = kRecalledClaims;

  std::vector<BuiltPassage> built;
  std::vector<memory::RecalledClaim> claims;
  {
    auto db = TRY(run.store->connection());
    // 9. Recall.
    claims = TRY(memory::recall_claims(*db, query)).claims;
    // 10. Verify each claim against the frozen ledger and reload its sources.
    for (const auto& claim : claims) {
      const std::string payload = TRY(claim.proposal.to_json());
      if (!TRY(claim_unchanged(*db, claim.id, snapshot.ledger_revision, fingerprint(payload)))) continue;
      const auto& sources = claim.proposal.sources;
      // A single source outside the run's recordings rules out the whole claim, as its statement
      // would otherwise rest partly on material beyond the scope.
      if (scoped && std::any_of(sources.begin(), sources.end(), [&](const memory::Source& source) {
            return std::find(run.scope.recording_ids.begin(), run.scope.recording_ids.end(),
                             source.session_id) == run.scope.recording_ids.end();
          }))
        continue;
      std::vector<memory::CanonicalPassage> reloaded;
      bool usable = true;
      for (const auto& source : sources) {
        auto loaded = memory::load_claim_sources(*db, source);
        if (!loaded) {
          // A source that cannot be loaded makes the claim unusable but is not passed on as an
          // error, so the remaining claims are still tried.
          usable = false;
          break;
        }
        reloaded.push_back(std::move(loaded->second));
      }
      if (!usable || reloaded.empty()) continue;
      // One passage for each recording of the claim: claim 5 with sources in recordings 7, 7 and 9
      // gives memory:5:7 with two rows and memory:5:9 with one.
      std::vector<BuiltPassage> grouped;
      for (const auto& source : reloaded) {
        auto group = std::find_if(grouped.begin(), grouped.end(), [&](const BuiltPassage& item) {
          return item.passage.recording_id == source.session_id;
        });
        if (group == grouped.end()) {
          BuiltPassage item;
          item.claim = claim.id;
          item.passage.chunk_id = fmt::format("memory:{}:{}", claim.id, source.session_id);
          item.passage.title = source.title;
          item.passage.recording_id = source.session_id;
          item.passage.started_at = source.started_at;
          item.passage.score = 0.0f;
          item.passage.match_kind = MatchKind::recording;
          grouped.push_back(std::move(item));
          // push_back can move the vector's storage, so the iterator is taken anew before it is
          // used.
          group = grouped.end() - 1;
        }
        group->passage.rows.push_back(row_of(source));
      }
      for (auto& item : grouped) {
        // Rows are put in time order before the comparison below, which is sensitive to order. Two
        // claims that list the same utterances in a different order can then be recognised as
        // repeats.
        std::stable_sort(item.passage.rows.begin(), item.passage.rows.end(),
                         [](const EvidenceRow& a, const EvidenceRow& b) {
                           return std::tie(a.start_ms, a.ts, a.word_start) <
                                  std::tie(b.start_ms, b.ts, b.word_start);
                         });
        // Claims resting on the same rows of the same recording yield one passage, which carries
        // the id of the claim recalled first.
        const bool repeat = std::any_of(built.begin(), built.end(), [&](const BuiltPassage& earlier) {
          return earlier.passage.recording_id == item.passage.recording_id &&
                 earlier.passage.rows == item.passage.rows;
        });
        if (!repeat) built.push_back(std::move(item));
      }
    }
  }
  // 12. Admit in build order.
  for (auto& item : built) {
    // Copied first because admission takes the passage over, and the id is needed afterwards to
    // find the claim.
    const std::string chunk = item.passage.chunk_id;
    auto key = TRY(EvidenceIndex::admit(run, std::move(item.passage)));
    if (!key) continue;
    // A key the branch already holds, or one added in this call, is neither returned nor given a
    // remembered claim here.
    if (std::find(current_keys.begin(), current_keys.end(), *key) != current_keys.end() ||
        std::find(result.begin(), result.end(), *key) != result.end())
      continue;
    for (const auto& claim : claims) {
      // The colon after the id matters: without it, claim 1 would also match a chunk such as
      // memory:12:7.
      if (chunk.starts_with(fmt::format("memory:{}:", claim.id))) {
        run.controller.remembered_claims.insert_or_assign(*key, claim.proposal);
        break;
      }
    }
    result.push_back(*key);
  }
  return result;
}

}  // namespace corvalune::discover
