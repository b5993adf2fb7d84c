/*
 * Merges the rows of several passages into one list of turns, keeps those near a turn that holds
 * the candidate, and only then numbers and links them. The order of the steps matters: the window
 * is worked out on the sorted list, ids on the kept one, and the links and the size check need the
 * ids. The same text match that marks candidate turns later decides whether the candidate is
 * spoken only in questions. Conflicting, oversized or candidate-free input gives no packet.
 */
#include "discover/dialogue_graph/packet.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover::dialogue_graph {
namespace {

using OrderedJson = nlohmann::ordered_json;
using source_validation::quote_matches_source;

// Turns sort by recording start, recording, times, stable id, source and word span.
using TurnKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string, std::string,
                           std::int64_t, std::int64_t>;

// Covers every character with a Unicode numeric type, so digits of other scripts and fraction
// signs count too.
bool is_numeric(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool ends_sentence(const std::u32string& text, std::size_t at) {
  switch (text[at]) {
    case U'\n':
    case U'!':
    case U';':
    case U'?':
    case U'\u061F':
    case U'\uFF01':
    case U'\uFF1B':
    case U'\uFF1F':
    case U'\u2014':
    case U'\u3002':
      return true;
    case U'.':
      // A full stop between two numeric characters belongs to a number: "3.5" stays whole, while
      // "by 5. Then" splits. The edge tests come first so that neither neighbour is read outside
      // the text.
      return at == 0 || at + 1 == text.size() || !is_numeric(text[at - 1]) || !is_numeric(text[at + 1]);
    default:
      return false;
  }
}

// A mark added here must also be in ends_sentence, as it is tested only at a sentence end.
bool is_question_mark(char32_t c) {
  return c == U'?' || c == U'\u061F' || c == U'\uFF1F';
}

}  // namespace

const PacketTurn* TurnPacket::find(std::string_view id) const {
  for (const auto& turn : turns)
    if (turn.id == id) return &turn;
  return nullptr;
}

std::optional<std::size_t> TurnPacket::position(std::string_view id) const {
  for (std::size_t i = 0; i < turns.size(); ++i)
    if (turns[i].id == id) return i;
  return std::nullopt;
}

std::string packet_json(const TurnPacket& packet) {
  OrderedJson turns = OrderedJson::array();
  for (const auto& turn : packet.turns) {
    OrderedJson item;
    item["id"] = turn.id;
    item["session_id"] = turn.session_id;
    item["recorded_at"] = turn.recorded_at;
    item["stable_id"] = turn.stable_id;
    item["source"] = turn.source;
    item["speaker"] = turn.speaker ? OrderedJson(*turn.speaker) : OrderedJson(nullptr);
    item["start_ms"] = turn.start_ms;
    item["end_ms"] = turn.end_ms;
    item["word_start"] = turn.word_start;
    item["word_end"] = turn.word_end;
    item["text"] = turn.text;
    item["evidence_keys"] = turn.evidence_keys;
    item["contains_candidate"] = turn.contains_candidate;
    turns.push_back(std::move(item));
  }
  OrderedJson order = OrderedJson::array();
  for (const auto& link : packet.order) {
    OrderedJson item;
    item["earlier"] = link.earlier;
    item["later"] = link.later;
    item["relation"] = link.relation;
    order.push_back(std::move(item));
  }
  OrderedJson titles = OrderedJson::object();
  for (const auto& [session, title] : packet.recording_titles) titles[std::to_string(session)] = title;
  OrderedJson out;
  out["turns"] = std::move(turns);
  out["order"] = std::move(order);
  out["recording_titles"] = std::move(titles);
  // Invalid UTF-8 is replaced instead of raising an exception, so a bad byte in a text cannot
  // abort the size check.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::size_t> candidate_window(std::span<const PacketTurn> turns,
                                          std::span<const std::size_t> candidate_positions) {
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < turns.size(); ++j) {
    for (std::size_t c : candidate_positions) {
      // Subtracts the smaller position from the larger, as these are unsigned and would wrap.
      const std::size_t distance = c > j ? c - j : j - c;
      if (distance <= kWindowReach && turns[c].session_id == turns[j].session_id) {
        kept.push_back(j);
        // One near candidate is enough; without the break a position could be listed twice, and
        // build_turn_packet would move the same turn out twice.
        break;
      }
    }
  }
  return kept;
}

std::optional<TurnPacket> build_turn_packet(std::span<const SourcePassage> passages,
                                            std::string_view candidate) {
  // 1. Merge: one turn per row key; a row seen again must agree in text and speaker.
  std::map<TurnKey, PacketTurn> merged;
  for (const auto& passage : passages) {
    for (const auto& row : passage.rows) {
      TurnKey key{passage.recorded_at, passage.session_id, row.start_ms,   row.end_ms,
                  row.stable_id,       row.source,         row.word_start, row.word_end};
      auto found = merged.find(key);
      if (found == merged.end()) {
        PacketTurn turn{.id = {},
                        .session_id = passage.session_id,
                        .recorded_at = passage.recorded_at,
                        .stable_id = row.stable_id,
                        .source = row.source,
                        .speaker = row.speaker,
                        .start_ms = row.start_ms,
                        .end_ms = row.end_ms,
                        .word_start = row.word_start,
                        .word_end = row.word_end,
                        .text = row.text,
                        .evidence_keys = {passage.key},
                        .contains_candidate = quote_matches_source(candidate, row.text)};
        merged.emplace(std::move(key), std::move(turn));
        continue;
      }
      PacketTurn& turn = found->second;
      // Text and speaker are not in the key, so a disagreement shows up here and voids the packet
      // instead of creating two turns.
      if (turn.text != row.text || turn.speaker != row.speaker) return std::nullopt;
      if (std::find(turn.evidence_keys.begin(), turn.evidence_keys.end(), passage.key) ==
          turn.evidence_keys.end())
        turn.evidence_keys.push_back(passage.key);
    }
  }
  // 2. Sorted by key (the map's order).
  std::vector<PacketTurn> sorted;
  sorted.reserve(merged.size());
  for (auto& [key, turn] : merged) sorted.push_back(std::move(turn));
  // 3. Candidate turns.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i].contains_candidate) candidates.push_back(i);
  if (candidates.empty()) return std::nullopt;
  // 4, 5. Window.
  const auto kept = candidate_window(sorted, candidates);
  if (kept.size() > kPacketTurnLimit) return std::nullopt;
  TurnPacket packet;
  for (std::size_t position : kept) packet.turns.push_back(std::move(sorted[position]));
  // 6. Titles of the kept recordings.
  for (const auto& passage : passages) {
    const bool kept_recording =
        std::any_of(packet.turns.begin(), packet.turns.end(),
                    [&](const PacketTurn& turn) { return turn.session_id == passage.session_id; });
    if (!kept_recording || !passage.title || base::is_blank(*passage.title)) continue;
    auto [entry, inserted] = packet.recording_titles.emplace(passage.session_id, *passage.title);
    // Passages may repeat a recording's title, but two different non-blank titles void the packet.
    if (!inserted && entry->second != *passage.title) return std::nullopt;
  }
  // 7. Numbering.
  for (std::size_t i = 0; i < packet.turns.size(); ++i) {
    // Numbered after the window, so ids run from T1 without gaps whatever was dropped.
    packet.turns[i].id = fmt::format("T{}", i + 1);
    // With sorted keys, a tie between passages in rendering does not depend on the order the
    // passages came in.
    std::sort(packet.turns[i].evidence_keys.begin(), packet.turns[i].evidence_keys.end());
  }
  // 8. Visible order between neighbours of one recording that do not overlap.
  for (std::size_t k = 0; k + 1 < packet.turns.size(); ++k) {
    const auto& earlier = packet.turns[k];
    const auto& later = packet.turns[k + 1];
    // Touching turns are linked, overlapping ones are not: after an end at 5000 ms, a start at
    // 5000 links and a start at 4900 does not. Only neighbours are linked, so an overlap breaks
    // the chain at that point.
    if (earlier.session_id == later.session_id && earlier.end_ms <= later.start_ms)
      packet.order.push_back(TurnRelation{earlier.id, later.id, std::string(kVisibleOrder)});
  }
  // 9. Size.
  if (packet_json(packet).size() > kPacketJsonLimit) return std::nullopt;
  return packet;
}

bool bears_candidate(const PacketTurn& turn, std::string_view candidate) {
  // The flag was set for the candidate the packet was built with, so the text is matched again for
  // the one passed here.
  return turn.contains_candidate && quote_matches_source(candidate, turn.text);
}

bool candidate_only_in_questions(std::span<const PacketTurn> turns, std::string_view candidate) {
  bool any = false;
  for (const auto& turn : turns) {
    if (!bears_candidate(turn, candidate)) continue;
    any = true;
    const std::u32string text = base::decode_utf8(turn.text);
    bool asked = false;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (!ends_sentence(text, at)) continue;
      const std::string sentence = base::encode_utf8(std::u32string_view(text).substr(start, at + 1 - start));
      start = at + 1;
      if (!quote_matches_source(candidate, sentence)) continue;
      // One mention outside a question settles it: "Is it 40? It is 40." gives false at the second
      // sentence.
      if (!is_question_mark(text[at])) return false;
      asked = true;
    }
    // No finished sentence held the whole candidate, for instance because it runs across a
    // sentence end; that does not count as asked.
    if (!asked) return false;
    // Text after the last sentence end has no question mark, so a mention there counts against a
    // question: "Is it 40? Yes, 40" gives false.
    if (start < text.size() &&
        quote_matches_source(candidate, base::encode_utf8(std::u32string_view(text).substr(start))))
      return false;
  }
  return any;
}

}  // namespace corvalune::discover::dialogue_graph
