/*
 * Turns a proposal into a stored claim tied to the transcript words it cites. learn_claim
 * validates the proposal and fingerprints its JSON, then opens one write transaction in which
 * learn_locked tests the recordings' revisions, matches each source against the transcript, looks
 * for the same fingerprint and inserts the claim with its sources. The helpers that take a
 * Connection open no transaction of their own, so they work inside the caller's.
 */
#include "memory/ledger.h"

#include <vector>

#include "base/sha256.h"
#include "base/text.h"
#include "memory/texts.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::memory {
namespace {

// Splits at white space, and runs of it give no empty words. A source's word_start and word_end
// are positions in this list, so a change to the splitting would shift the ranges of existing
// sources.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char32_t c : base::decode_utf8(text)) {
    if (base::is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      current.clear();
    } else {
      current += base::encode_utf8(std::u32string_view(&c, 1));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// A recording without a version row reads as revision 0. The outer SELECT has no FROM and so
// yields one row either way, which is why the result of step is not tested for a row.
Result<std::int64_t> revision_of(store::Connection& db, std::int64_t session_id) {
  auto read = TRY(db.prepare(
      "SELECT COALESCE((SELECT source_revision FROM memory_session_versions WHERE session_id=?1),0)"));
  TRY(read.bind(1, session_id));
  TRY(read.step());
  return read.column_strict_int64(0);
}

// Everything inside the learning transaction; the caller rolls back on failure.
Result<std::int64_t> learn_locked(store::Connection& db, std::int64_t expected_source_revision,
                                  const Proposal& proposal, const std::string& payload,
                                  const std::string& fingerprint) {
  // Freshness: no source recording changed after the caller read its words.
  for (const auto& source : proposal.sources) {
    // The expected value is an upper bound shared by all the sources: with 7 expected, recordings
    // at 3 and 7 pass and one at 8 fails.
    if (TRY(revision_of(db, source.session_id)) > expected_source_revision)
      return fail(uncoded, std::string(texts::kHistoryChanged));
  }
  // Sources are checked before the duplicate lookup, so a claim that is already stored still fails
  // here if its cited words no longer match.
  std::vector<std::int64_t> utterance_ids;
  for (const auto& source : proposal.sources)
    utterance_ids.push_back(TRY(load_claim_sources(db, source)).first);
  auto existing = TRY(db.prepare("SELECT id FROM memory_claims WHERE fingerprint=?1"));
  TRY(existing.bind(1, fingerprint));
  // Learning the same payload again returns the first claim's id, adds no rows and leaves the
  // ledger revision alone.
  if (TRY(existing.step())) return existing.column_strict_int64(0);
  TRY(bump_ledger_revision(db));
  // Read after the bump, so the claim carries the new number: a ledger at 4 becomes 5 and
  // learned_revision is 5.
  const auto revisions = TRY(load_memory_state(db));
  auto insert = TRY(db.prepare(
      "INSERT INTO memory_claims(fingerprint, learned_revision, payload, subject, property, value, status, "
      "timeframe, source_text) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  TRY(insert.bind_all(fingerprint, revisions.ledger_revision, payload, proposal.subject.text,
                      proposal.property.text, proposal.value.text, proposal.status.text,
                      proposal.timeframe.text, claim_source_text(proposal.sources)));
  TRY(insert.execute());
  // Taken before the source inserts below, which would replace the connection's last row id.
  const std::int64_t claim_id = db.last_insert_rowid();
  for (std::size_t position = 0; position < proposal.sources.size(); ++position) {
    auto source = TRY(db.prepare(
        "INSERT INTO memory_sources(claim_id, position, session_id, utterance_id) VALUES(?1, ?2, ?3, ?4)"));
    TRY(source.bind_all(claim_id, static_cast<std::int64_t>(position), proposal.sources[position].session_id,
                        utterance_ids[position]));
    TRY(source.execute());
  }
  return claim_id;
}

}  // namespace

Result<std::int64_t> learn_claim(store::StoreHandle& store, std::int64_t expected_source_revision,
                                 const Proposal& proposal) {
  // Every check that needs no store runs before the lock is taken.
  TRY(validate_proposal(proposal));
  if (proposal.value.text != proposal.candidate) return fail(uncoded, std::string(texts::kValueEqualsCandidate));
  // The same bytes are stored and hashed, so a change in how to_json writes a proposal gives it a
  // new fingerprint, and the lookup no longer finds the earlier claim.
  const std::string payload = TRY(proposal.to_json());
  if (payload.size() > kPayloadLimit) return fail(uncoded, std::string(texts::kSourceBudget));
  base::Sha256 digest;
  digest.update(payload);
  const std::string fingerprint = base::to_hex(digest.finish());

  auto db = TRY(store.connection());
  // IMMEDIATE takes SQLite's write lock at once, so no other connection can change a transcript
  // between the checks and the inserts.
  TRY(db->execute_batch("BEGIN IMMEDIATE"));
  auto learned = learn_locked(*db, expected_source_revision, proposal, payload, fingerprint);
  // Undoes a partial write, such as a bumped revision or a claim with only some of its sources,
  // and passes on the first error.
  if (!learned) {
    db->rollback_quietly();
    return learned;
  }
  // SQLite can leave the transaction open when COMMIT fails, and the next BEGIN on this connection
  // would then be refused.
  if (auto committed = db->execute_batch("COMMIT"); !committed) {
    db->rollback_quietly();
    return fail(std::move(committed.error()));
  }
  return learned;
}

// Returns the utterance's row id and a passage built from the stored row. A database error and a
// missing utterance both give kSourceUnavailable, while a row that differs from the source gives
// kSourceChanged.
Result<std::pair<std::int64_t, CanonicalPassage>> load_claim_sources(store::Connection& db,
                                                                     const Source& source) {
  auto unavailable = [] { return fail(uncoded, std::string(texts::kSourceUnavailable)); };
  auto read = db.prepare(
      "SELECT u.id, s.ended_at, s.title, s.started_at, u.source, u.speaker, u.start_ms, u.end_ms, u.ts, "
      "u.text FROM utterances u JOIN sessions s ON s.id = u.session_id "
      "WHERE u.session_id=?1 AND u.stable_id=?2");
  if (!read || !read->bind_all(source.session_id, source.stable_id)) return unavailable();
  auto found = read->step();
  if (!found || !*found) return unavailable();
  const std::int64_t utterance_id = read->column_int64(0);
  const bool finished = !read->column_is_null(1);
  CanonicalPassage passage;
  passage.title = read->column_optional_text(2);
  passage.started_at = read->column_int64(3);
  passage.source = read->column_text(4);
  passage.speaker = read->column_optional_text(5);
  passage.start_ms = read->column_int64(6);
  passage.end_ms = read->column_int64(7);
  passage.ts = read->column_int64(8);
  const std::vector<std::string> words = split_words(read->column_text(9));
  const auto changed = [] { return fail(uncoded, std::string(texts::kSourceChanged)); };
  // The word range is half-open and must not be empty: in "we ship on Friday", 1 to 3 means "ship
  // on", and 4 is the highest word_end. The loop below indexes without a check and relies on this
  // test. A recording that has not ended is refused here too.
  if (!finished || passage.started_at != source.recorded_at || passage.source != source.source ||
      passage.speaker != source.speaker || passage.start_ms != source.start_ms ||
      passage.end_ms != source.end_ms || source.word_start < 0 || source.word_end <= source.word_start ||
      source.word_end > static_cast<std::int64_t>(words.size()))
    return changed();
  std::string span;
  for (auto i = source.word_start; i < source.word_end; ++i) {
    if (!span.empty()) span += ' ';
    span += words[static_cast<std::size_t>(i)];
  }
  // Words were joined by single spaces, so the source's text is collapsed before comparing. Case
  // and punctuation must still match exactly.
  if (span != base::collapse_white_space(source.text)) return changed();
  passage.stable_id = source.stable_id;
  passage.word_start = source.word_start;
  passage.word_end = source.word_end;
  passage.text = std::move(span);
  passage.session_id = source.session_id;
  return std::pair{utterance_id, std::move(passage)};
}

Result<MemoryRevisions> load_memory_state(store::Connection& db) {
  auto read = TRY(db.prepare("SELECT source_revision, ledger_revision FROM memory_state WHERE id = 1"));
  // Unlike a missing recording version, a missing state row is an error and not revision 0.
  if (!TRY(read.step())) return fail(uncoded, "memory state row is missing");
  MemoryRevisions revisions;
  revisions.source_revision = TRY(read.column_strict_int64(0));
  revisions.ledger_revision = TRY(read.column_strict_int64(1));
  return revisions;
}

// The UPDATE also succeeds when the state row is missing. learn_locked notices that through
// load_memory_state, which it calls straight afterwards.
Result<void> bump_ledger_revision(store::Connection& db) {
  auto bump = TRY(db.prepare("UPDATE memory_state SET ledger_revision = ledger_revision + 1 WHERE id = 1"));
  TRY(bump.execute());
  return {};
}

Result<std::int64_t> session_source_revision(store::StoreHandle& store, std::int64_t session_id) {
  auto db = TRY(store.connection());
  return revision_of(*db, session_id);
}

}  // namespace corvalune::memory
