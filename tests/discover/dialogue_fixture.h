#pragma once
// Helpers of the dialogue and memory tests over the Discover kit's history: fixture passages as the turn
// packet reads them, an extra recording written into the same store (the history holds no questions),
// the memory revision a run would freeze, and a remembered claim built from fixture words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discover/dialogue_graph/packet.h"
#include "discover/verification/dialogue_stages.h"
#include "memory/ledger.h"
#include "memory/proposal.h"
#include "store/search_words.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/discover_kit.h"

namespace corvalune::testing {

namespace dg = discover::dialogue_graph;

inline dg::SourcePassage fixture_passage(const DiscoverHistory& history, std::string_view recording,
                                         std::string evidence_key, std::vector<std::string> ids = {}) {
  return discover::dialogue_passage(
      discover::EvidenceEntry{std::move(evidence_key), history.passage(recording, std::move(ids))});
}

struct ExtraRow {
  std::string stable_id;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
};

// Writes a finished recording with the rows and returns it as one passage under `evidence_key`.
inline dg::SourcePassage add_recording(DiscoverHistory& history, const std::string& title,
                                       std::int64_t started_at, const std::vector<ExtraRow>& rows,
                                       std::string evidence_key = "E9") {
  auto db = history.store().connection().value();
  auto session = db->prepare("INSERT INTO sessions(started_at, ended_at, title) VALUES(?1, ?2, ?3)").value();
  (void)session.bind_all(started_at, started_at + 3600, title);
  (void)session.execute();
  dg::SourcePassage passage{std::move(evidence_key), db->last_insert_rowid(), started_at, title, {}};
  std::int64_t idx = 0;
  for (const auto& row : rows) {
    auto insert =
        db->prepare(
              "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, "
              "text) VALUES(?1, ?2, ?3, 'system', ?4, ?5, ?6, ?7, ?8)")
            .value();
    (void)insert.bind_all(passage.session_id, idx++, row.stable_id, row.start_ms, row.end_ms,
                          started_at + row.start_ms / 1000, row.speaker, row.text);
    (void)insert.execute();
    passage.rows.push_back(dg::SourceRow{row.stable_id, "system", row.speaker, row.start_ms, row.end_ms, 0,
                                         static_cast<std::int64_t>(store::split_white_space(row.text).size()),
                                         row.text});
  }
  return passage;
}

inline memory::MemoryRevisions memory_revisions(DiscoverHistory& history) {
  auto db = history.store().connection().value();
  return memory::load_memory_state(*db).value();
}

inline memory::Source source_of(const dg::SourcePassage& passage, std::size_t row) {
  const auto& r = passage.rows.at(row);
  return memory::Source{passage.session_id, r.stable_id, passage.recorded_at, r.speaker,  r.source,
                        r.start_ms,         r.end_ms,    r.word_start,        r.word_end, r.text};
}

// "52k" from the budget check-in: its three turns as sources, the value in the first, accepted in the third.
inline memory::Proposal budget_claim(const DiscoverHistory& history) {
  const auto passage = fixture_passage(history, "budget", "E1");
  memory::Proposal proposal;
  for (std::size_t i = 0; i < passage.rows.size(); ++i) proposal.sources.push_back(source_of(passage, i));
  proposal.subject = {"the kitchen team", {{0, "the ingredient budget"}}};
  proposal.property = {"ingredient budget", {{0, "ingredient budget"}}};
  proposal.value = {"52k", {{0, "52k"}}};
  proposal.status = {"52k it is.", {{2, "52k it is."}}};
  proposal.candidate = "52k";
  proposal.assertion_basis = "statement";
  proposal.provenance = {"closed-dialogue-memory-v1:" + std::string(64, 'a'), "ollama:test-model",
                         std::nullopt};
  return proposal;
}

}  // namespace corvalune::testing
