/*
 * Finds remembered claims by full-text match and keeps those that still stand. The rows are copied
 * out first; then each payload is parsed, validated, filtered by its numbers and checked against
 * the transcript, with the check that needs the database last. The candidate's number tokens come
 * from extract_numbers and are compared as plain strings, so the query's numbers need the same
 * token form.
 */
#include "memory/recall.h"

#include <algorithm>
#include <cstdio>

#include <unicode/uchar.h>

#include "base/text.h"
#include "store/sqlite.h"

namespace corvalune::memory {
namespace {

struct Row {
  std::int64_t id = 0;
  std::int64_t learned_at = 0;
  std::int64_t learned_revision = 0;
  std::string payload;
};

// ICU's numeric type also covers digits of other scripts and signs such as "½".
bool is_digit(char32_t c) {
  return (c >= U'0' && c <= U'9') ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_sign(char32_t c) {
  return c == U'+' || c == U'-' || c == U'\u2212';
}

// The plus sign and U+2212 are not joiners, so "3+4" gives "3" and "+4", while "3-4" is one token.
bool joins_digits(char32_t c) {
  return c == U',' || c == U'-' || c == U'.' || c == U'/' || c == U':';
}

// Whether every source of the claim still holds its words (and lies in the scope, when it names one).
bool sources_hold(store::Connection& db, const Proposal& proposal, const MemoryQuery& query) {
  for (const auto& source : proposal.sources) {
    // A scope list that is present but empty refuses every claim that has a source; an absent one
    // sets no limit.
    if (query.scope_recordings && std::find(query.scope_recordings->begin(), query.scope_recordings->end(),
                                            source.session_id) == query.scope_recordings->end())
      return false;
    if (!load_claim_sources(db, source)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> extract_numbers(std::string_view text) {
  const std::u32string chars = base::decode_utf8(text);
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < chars.size()) {
    std::size_t start = i;
    std::size_t digits = i;
    // start stays on the sign while digits moves past it, so the token keeps its sign.
    if (is_sign(chars[i]) && i + 1 < chars.size() && is_digit(chars[i + 1])) digits = i + 1;
    if (!is_digit(chars[digits])) {
      ++i;
      continue;
    }
    std::size_t end = digits;
    while (end < chars.size()) {
      if (is_digit(chars[end])) {
        ++end;
      } else if (joins_digits(chars[end]) && end + 1 < chars.size() && is_digit(chars[end + 1])) {
        // Steps over the joiner and the digit just seen behind it. In "1,200." the comma is taken
        // and the final point, with no digit after it, is left out.
        end += 2;
      } else {
        break;
      }
    }
    tokens.push_back(base::encode_utf8(std::u32string_view(chars).substr(start, end - start)));
    i = end;
  }
  return tokens;
}

Result<MemoryRecall> recall_claims(store::Connection& db, const MemoryQuery& query) {
  // The id breaks ties of rank, so equal matches keep a stable order. The limit applies before the
  // filters below, which can therefore leave fewer claims than asked for.
  auto select =
      TRY(db.prepare("SELECT c.id,c.learned_at,c.learned_revision,c.payload FROM memory_claim_index f "
                     "JOIN memory_claims c ON c.id=f.rowid "
                     "WHERE memory_claim_index MATCH ?1 AND c.learned_revision<=?2 "
                     "AND (?3 IS NULL OR NOT EXISTS (SELECT 1 FROM memory_sources s WHERE s.claim_id=c.id "
                     "AND s.session_id NOT IN (SELECT value FROM json_each(?3)))) "
                     "ORDER BY rank,c.id LIMIT ?4"));
  TRY(select.bind_all(query.match, query.revisions.ledger_revision, query.scope_json, query.row_limit));
  // Every row is read before any payload is looked at: the per-source reloads use the same connection.
  std::vector<Row> rows;
  while (TRY(select.step())) {
    Row row;
    row.id = TRY(select.column_strict_int64(0));
    row.learned_at = TRY(select.column_strict_int64(1));
    row.learned_revision = TRY(select.column_strict_int64(2));
    row.payload = TRY(select.column_strict_text(3));
    rows.push_back(std::move(row));
  }
  select.reset();

  MemoryRecall recall;
  recall.revisions = query.revisions;
  std::size_t retained = 0;
  for (auto& row : rows) {
    auto proposal = Proposal::from_json(row.payload);
    if (proposal) {
      // A validation error replaces the parsed value, so both kinds of damage take the one
      // skipping branch.
      if (auto valid = validate_proposal(*proposal); !valid)
        proposal = std::unexpected(std::move(valid.error()));
    }
    if (!proposal) {
      // One damaged row must not hide every other claim; the payload itself is meeting text.
      std::fprintf(stderr, "[corvalune] Discover memory skipped unreadable claim %lld\n",
                   static_cast<long long>(row.id));
      continue;
    }
    // Each number asked for must equal a whole token: "1200" does not match "1,200".
    if (!query.numbers.empty()) {
      const auto carried = extract_numbers(proposal->candidate);
      if (carried.empty()) continue;
      const bool all = std::all_of(query.numbers.begin(), query.numbers.end(), [&](const std::string& n) {
        return std::find(carried.begin(), carried.end(), n) != carried.end();
      });
      if (!all) continue;
    }
    if (!sources_hold(db, *proposal, query)) continue;
    recall.claims.push_back(
        RecalledClaim{row.id, row.learned_at, row.learned_revision, std::move(*proposal)});
    // Goes one claim past the limit to learn whether more exist. With a limit of 2, a third claim
    // ends the loop, is cut off below and sets more.
    if (++retained > query.claim_limit) break;
  }
  if (recall.claims.size() > query.claim_limit) recall.claims.resize(query.claim_limit);
  // A full row count also sets more, because the statement's limit may have hidden further
  // matches.
  recall.more = static_cast<std::int64_t>(rows.size()) == query.row_limit || retained > query.claim_limit;
  return recall;
}

}  // namespace corvalune::memory
