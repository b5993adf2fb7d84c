#include "discover/retrieval/briefing_packets.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/text.h"
#include "discover/run/run_context.h"
#include "discover/words/words.h"
#include "summary/final_text.h"

namespace corvalune::discover {
namespace {

void append_packet_key(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// The key of an admitted passage of the same recording whose rows span every row of `passage`.
std::optional<std::string> covering_key(const RunContext& run, const EvidencePassage& passage) {
  for (const auto& entry : run.evidence.entries()) {
    const EvidencePassage& held = entry.passage;
    if (held.recording_id != passage.recording_id) continue;
    const bool covers = std::all_of(passage.rows.begin(), passage.rows.end(), [&](const EvidenceRow& row) {
      return std::any_of(held.rows.begin(), held.rows.end(), [&](const EvidenceRow& h) {
        return h.stable_id == row.stable_id && h.word_start <= row.word_start && h.word_end >= row.word_end;
      });
    });
    if (covers) return entry.key;
  }
  return std::nullopt;
}

int found_by_rank(FoundBy kind) {
  switch (kind) {
    case FoundBy::similar:
      return 2;
    case FoundBy::recording:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

Result<std::vector<std::string>> admit_branch_passages(RunContext& run, const RecordingScope& scope,
                                                       std::vector<std::string> keys, std::size_t limit) {
  if (keys.size() >= limit) return keys;
  auto passages = TRY(chunk_passages(*run.store, scope, limit));
  for (auto& passage : passages) {
    if (keys.size() >= limit) break;
    if (auto held = covering_key(run, passage)) {
      append_packet_key(keys, *held);
      continue;
    }
    passage.match_kind = FoundBy::recording;
    const auto key = TRY(EvidenceIndex::admit(run, std::move(passage)));
    if (key) append_packet_key(keys, *key);
  }
  return keys;
}

Result<void> recording_passage_packet(RunContext& run, const RecordingRows& group, std::vector<std::string>& keys,
                                      std::size_t limit) {
  for (const auto& row : group.rows) {
    if (keys.size() >= limit) break;
    EvidencePassage passage;
    EvidenceRow one = row;
    one.word_start = 0;
    one.word_end = static_cast<std::int64_t>(base::count_words(row.text));
    passage.chunk_id = fmt::format("recording:{}:{}", group.recording_id, row.stable_id);
    passage.rows.push_back(std::move(one));
    passage.title = group.title;
    passage.recording_id = group.recording_id;
    passage.started_at = group.started_at;
    passage.score = group.score;
    passage.match_kind = FoundBy::recording;
    const auto key = TRY(EvidenceIndex::admit(run, std::move(passage)));
    if (key) append_packet_key(keys, *key);
  }
  return ok();
}

std::vector<std::string> passage_segments(std::string_view text) {
  std::vector<std::string> segments;
  while (!text.empty()) {
    const auto cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::string cleaned = summary::summary_lines(line);
    if (!base::is_blank(cleaned)) segments.emplace_back(base::trim(cleaned));
  }
  return segments;
}

std::vector<BriefingRank> rank_briefing_substance(std::span<const std::string> keys, const RunContext& run,
                                                  std::span<const std::string> words) {
  std::vector<BriefingRank> ranks;
  for (const auto& key : keys) {
    const auto entries = run.evidence_by_keys(std::span<const std::string>(&key, 1));
    if (entries.empty()) continue;
    const EvidencePassage& passage = entries.front()->passage;
    BriefingRank rank;
    rank.key = key;
    rank.recording = passage.recording_id;
    rank.mentions = std::any_of(passage.rows.begin(), passage.rows.end(), [&](const EvidenceRow& row) {
      return text_has_any_word(row.text, words) || (row.speaker && text_has_any_word(*row.speaker, words));
    });
    if (!rank.mentions && passage.title) rank.mentions = text_has_any_word(*passage.title, words);
    if (run.switches.briefing_substance_rank_enabled()) {
      std::int64_t total = 0;
      for (const auto& row : passage.rows) total += std::max<std::int64_t>(0, row.word_end - row.word_start);
      rank.substance = std::min(total, kMostSubstanceWords);
    }
    rank.found_by_rank = found_by_rank(passage.match_kind);
    rank.score_key = static_cast<std::int64_t>(std::trunc(-static_cast<double>(passage.score) * 1000.0));
    ranks.push_back(std::move(rank));
  }
  return ranks;
}

void sort_briefing_ranks(std::vector<BriefingRank>& ranks) {
  std::stable_sort(ranks.begin(), ranks.end(), [](const BriefingRank& a, const BriefingRank& b) {
    if (a.mentions != b.mentions) return a.mentions;
    if (a.found_by_rank != b.found_by_rank) return a.found_by_rank < b.found_by_rank;
    if (a.substance != b.substance) return a.substance > b.substance;
    return a.score_key < b.score_key;
  });
}

}  // namespace corvalune::discover
