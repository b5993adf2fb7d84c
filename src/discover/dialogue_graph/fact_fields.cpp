/*
 * Builds a fact in three steps that must run in order. Deriving attaches quotes from the cited
 * turns and then trial-renders the result, so fields that come back have rendered once against the
 * same packet and candidate. Rendering checks the fields again, picks one passage that holds every
 * supporting turn and writes the exchange text. Assembly narrows the turns to those shown in that
 * exchange and turns ids into indexes into the narrowed list. A failed check yields none, not a
 * partial result.
 */
#include "discover/dialogue_graph/fact_fields.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover::dialogue_graph {
namespace {

using source_validation::quote_matches_source;

// True when both turns came from at least one common passage; a turn found through several
// passages carries several keys.
bool shares_key(const PacketTurn& a, const PacketTurn& b) {
  for (const auto& key : a.evidence_keys)
    if (std::find(b.evidence_keys.begin(), b.evidence_keys.end(), key) != b.evidence_keys.end()) return true;
  return false;
}

const SelectedField& selected(const FactSelection& selection, FactField name) {
  switch (name) {
    case FactField::subject:
      return selection.subject;
    case FactField::property:
      return selection.property;
    case FactField::value:
      return selection.value;
    case FactField::unit:
      return selection.unit;
    case FactField::status:
      return selection.status;
    case FactField::timeframe:
      return selection.timeframe;
  }
  return selection.timeframe;
}

// Compact form for the field lines, ["T2","T5"] without a space, unlike the list in the
// classification line.
std::string id_array_json(std::span<const std::string> ids) {
  return nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())).dump();
}

// ["T2", "T5"]: the classification line's own way of listing ids.
std::string spaced_id_list(std::span<const std::string> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
  return out + "]";
}

// The subject's turns when the model cited none: turns of the value's candidate turn's recording and
// passage that name the subject or are spoken by it.
std::vector<std::string> derived_subject_turns(const TurnPacket& packet, const FactSelection& selection,
                                               std::string_view candidate) {
  // The anchor is the first turn in packet order, not citation order, that is cited for the value
  // and bears the candidate. Without one there is no passage to search, so no subject turns are
  // derived.
  const PacketTurn* anchor = nullptr;
  for (const auto& turn : packet.turns) {
    const auto& cited = selection.value.turn_ids;
    if (std::find(cited.begin(), cited.end(), turn.id) != cited.end() && bears_candidate(turn, candidate)) {
      anchor = &turn;
      break;
    }
  }
  std::vector<std::string> ids;
  if (!anchor) return ids;
  const std::string& subject = selection.subject.text;
  for (const auto& turn : packet.turns) {
    // Stopping at the citation limit lets a derived list pass the same length check as a cited
    // one; earlier turns of the packet win.
    if (ids.size() == kCitedTurnLimit) break;
    if (turn.session_id != anchor->session_id || !shares_key(turn, *anchor)) continue;
    if (quote_matches_source(subject, turn.text) || (turn.speaker && *turn.speaker == subject))
      ids.push_back(turn.id);
  }
  return ids;
}

}  // namespace

ClaimField* FactFields::field(FactField name) {
  for (auto& entry : fields)
    if (entry.name == name) return &entry;
  return nullptr;
}

// Two quotes of 400 bytes join to 802 with the separator, over the limit of 640, so the notice
// replaces the whole text instead of cutting it. No sources give an empty text.
std::string status_text(std::span<const FieldSource> sources) {
  std::string joined;
  for (std::size_t i = 0; i < sources.size(); ++i) joined += (i ? "; " : "") + sources[i].quote;
  if (joined.size() > memory::kFieldTextLimit) return std::string(kStatusNotice);
  return joined;
}

// The model's wording survives only for subject, property, unit and timeframe; the value becomes
// the candidate, and the status is joined from the cited turns' quotes.
std::optional<FactFields> derive_fact_fields(const TurnPacket& packet, const FactSelection& selection,
                                             std::string_view candidate) {
  // 1. The subject's turns, derived by the host when the model cited none.
  std::vector<std::string> subject_turns = selection.subject.turn_ids;
  // Remembered so that step 4 drops only a subject whose turns the host chose, never one the model
  // cited itself.
  bool subject_derived = false;
  if (subject_turns.empty() && !base::is_blank(selection.subject.text) && !packet.turns.empty() &&
      !selection.value.turn_ids.empty()) {
    subject_turns = derived_subject_turns(packet, selection, candidate);
    subject_derived = !subject_turns.empty();
  }
  // 2. Each field's sources are the cited turns' own words.
  FactFields out;
  for (const auto& [name, word] : kFactFieldWords.words) {
    const SelectedField& chosen = selected(selection, name);
    const auto& cited = name == FactField::subject ? subject_turns : chosen.turn_ids;
    if (cited.size() > kCitedTurnLimit || chosen.text.size() > memory::kFieldTextLimit) return std::nullopt;
    ClaimField field{name, {}, {}};
    // An uncited field has no sources. Subject, unit, status and timeframe lose their text here
    // and render as "unstated". Value and property may not be unstated, and text without sources
    // is refused too, so leaving either one uncited makes the rendering fail and skips the fact.
    if (cited.empty()) {
      if (name == FactField::value)
        field.text = std::string(candidate);
      else if (name == FactField::property)
        field.text = chosen.text;
      out.fields.push_back(std::move(field));
      continue;
    }
    std::set<std::string_view> seen;
    for (const auto& id : cited) {
      // A turn cited twice in one field drops the fact; it may still serve several fields, as
      // `seen` starts afresh for each.
      if (!seen.insert(id).second) return std::nullopt;
      const PacketTurn* turn = packet.find(id);
      if (!turn) return std::nullopt;
      // A value turn that holds the candidate is quoted by the candidate alone, which lets the
      // renderer find the quote inside the candidate. Other cited turns are quoted whole, so their
      // full text must fit the quote limit when rendered.
      if (name == FactField::value && turn->contains_candidate) {
        if (!quote_matches_source(candidate, turn->text)) return std::nullopt;
        field.sources.push_back(FieldSource{id, std::string(candidate)});
      } else {
        field.sources.push_back(FieldSource{id, turn->text});
      }
    }
    if (name == FactField::value)
      field.text = std::string(candidate);
    else if (name == FactField::status)
      field.text = status_text(field.sources);
    else
      field.text = chosen.text;
    out.fields.push_back(std::move(field));
  }
  // 3. The assertion basis as the model gave it.
  if (selection.assertion)
    out.assertion = AssertionLabel{selection.assertion->kind, selection.assertion->turn_ids};
  // 4. The fields must render; a derived subject that spoils the rendering is dropped once.
  if (render_supporting_exchange(packet, out, candidate)) return out;
  // A derived subject can push the exchange past 8 supporting turns or leave no passage common to
  // all of them. Text and sources are cleared together, because a blank field that still has
  // sources is refused; the line then reads "subject: unstated".
  if (subject_derived) {
    if (ClaimField* subject = out.field(FactField::subject)) {
      subject->text.clear();
      subject->sources.clear();
      if (render_supporting_exchange(packet, out, candidate)) return out;
    }
  }
  return std::nullopt;
}

std::optional<SupportingExchange> render_supporting_exchange(const TurnPacket& packet,
                                                             const FactFields& fields,
                                                             std::string_view candidate) {
  // 1. Exactly the six names, once each.
  if (fields.fields.size() != kFactFieldWords.words.size()) return std::nullopt;
  std::vector<std::string> lines;
  SupportingExchange exchange;
  exchange.candidate = std::string(candidate);
  std::vector<std::string> supporting;
  for (const auto& [name, word] : kFactFieldWords.words) {
    // The count of entries, the refusal of a second entry for a name and the refusal of a missing
    // one together let the fields arrive in any order, while the lines keep the fixed one.
    const ClaimField* field = nullptr;
    for (const auto& entry : fields.fields) {
      if (entry.name != name) continue;
      if (field) return std::nullopt;
      field = &entry;
    }
    if (!field) return std::nullopt;
    // 2. The field's line.
    if (field->text.size() > memory::kFieldTextLimit || field->sources.size() > kCitedTurnLimit)
      return std::nullopt;
    if (base::is_blank(field->text)) {
      for (const auto& source : field->sources)
        if (!base::is_blank(source.turn_id) || !base::is_blank(source.quote)) return std::nullopt;
      if (name == FactField::value || name == FactField::property) return std::nullopt;
      lines.push_back(std::string(word) + ": unstated");
      continue;
    }
    if (field->sources.empty()) return std::nullopt;
    bool inside_candidate = false;
    std::vector<std::string> ids;
    for (const auto& source : field->sources) {
      const PacketTurn* turn = packet.find(source.turn_id);
      if (!turn || source.quote.size() > memory::kQuoteLimit ||
          !quote_matches_source(source.quote, turn->text))
        return std::nullopt;
      // The quote must lie inside the candidate, not the reverse: for the candidate "about 40
      // euros" a quote of "40 euros" counts, a longer whole turn does not. The value needs at
      // least one such source; its other cited turns need not qualify.
      if (turn->contains_candidate && quote_matches_source(source.quote, candidate)) {
        inside_candidate = true;
        if (name == FactField::value && std::find(exchange.value_turn_ids.begin(), exchange.value_turn_ids.end(),
                                         turn->id) == exchange.value_turn_ids.end())
          exchange.value_turn_ids.push_back(turn->id);
      }
      // Kept once per turn across the six fields, since the limit counts turns, not citations: six
      // fields that all cite T2 and T3 give two supporting turns.
      if (std::find(supporting.begin(), supporting.end(), turn->id) == supporting.end())
        supporting.push_back(turn->id);
      ids.push_back(source.turn_id);
    }
    if (name == FactField::value && !inside_candidate) return std::nullopt;
    const std::string shown = name == FactField::value    ? std::string(candidate)
                              : name == FactField::status ? status_text(field->sources)
                                                          : field->text;
    lines.push_back(std::string(word) + ": " + shown + "\n  Source turns: " + id_array_json(ids));
  }
  // 3. A bounded number of supporting turns.
  if (supporting.size() > kSupportingTurnLimit) return std::nullopt;
  // 4. The reference turn: the smallest id in byte order.
  const PacketTurn* found = packet.find(*std::min_element(supporting.begin(), supporting.end()));
  // The list was not empty, because value and property must be stated with sources. Byte order
  // puts "T10" before "T2"; that does not change which passages qualify, since a key has to be on
  // every supporting turn.
  if (!found) return std::nullopt;
  const PacketTurn& reference = *found;
  exchange.session_id = reference.session_id;
  // 5. The passage that holds every supporting turn, the smallest such one.
  std::optional<std::string> chosen;
  std::size_t best_turns = 0, best_bytes = 0;
  for (const auto& key : reference.evidence_keys) {
    const bool qualifies = std::all_of(supporting.begin(), supporting.end(), [&](const std::string& id) {
      const PacketTurn* turn = packet.find(id);
      // The recording is compared as well as the key, so supporting turns from two recordings
      // leave no passage and the exchange fails.
      return turn && turn->session_id == reference.session_id &&
             std::find(turn->evidence_keys.begin(), turn->evidence_keys.end(), key) !=
                 turn->evidence_keys.end();
    });
    if (!qualifies) continue;
    std::size_t turns = 0, bytes = 0;
    for (const auto& turn : packet.turns) {
      if (turn.session_id != reference.session_id ||
          std::find(turn.evidence_keys.begin(), turn.evidence_keys.end(), key) == turn.evidence_keys.end())
        continue;
      ++turns;
      bytes += turn.text.size();
    }
    // Fewest turns win, then fewest text bytes: 5 turns with 900 bytes beat 6 turns with 300, and
    // 5 with 700 beat both. On a full tie the key that comes first on the reference turn stays.
    if (!chosen || turns < best_turns || (turns == best_turns && bytes < best_bytes)) {
      chosen = key;
      best_turns = turns;
      best_bytes = bytes;
    }
  }
  if (!chosen) return std::nullopt;
  // 6. The canonical supporting exchange.
  lines.push_back("Canonical supporting exchange (speaker is attribution, not necessarily the subject):");
  if (auto title = packet.recording_titles.find(exchange.session_id); title != packet.recording_titles.end())
    lines.push_back("Canonical recording title (identity context only, not an answer witness): " +
                    title->second);
  for (const auto& turn : packet.turns) {
    if (turn.session_id != exchange.session_id ||
        std::find(turn.evidence_keys.begin(), turn.evidence_keys.end(), *chosen) == turn.evidence_keys.end())
      continue;
    lines.push_back(turn.id + " [" + turn.speaker.value_or("unattributed") + "]: " + turn.text);
    // Assembly picks its sources by this list, so turns of the passage that no field cites are
    // carried into the proposal as well.
    exchange.exchange_turn_ids.push_back(turn.id);
  }
  // 7. The reader's speech-act classification goes first.
  if (fields.assertion && fields.assertion->label != ExchangeKind::statement) {
    lines.insert(lines.begin(),
                 "Reader speech-act classification: " + fields.assertion->label.text() +
                     ". Source turns: " + spaced_id_list(fields.assertion->turn_ids) +
                     ". A question_only source establishes a question being asked, not its premise.");
  }
  // 8, 9.
  for (std::size_t i = 0; i < lines.size(); ++i) exchange.text += (i ? "\n" : "") + lines[i];
  // An exchange that is too long is refused, never cut, so its last turns cannot go missing
  // unnoticed.
  if (exchange.text.size() > kExchangeTextLimit) return std::nullopt;
  exchange.kind = fields.assertion ? fields.assertion->label : ExchangeKind::statement;
  return exchange;
}

std::optional<memory::Field> field_from_selection(std::span<const ClaimField> fields,
                                                  std::span<const PacketTurn> source_turns,
                                                  std::string_view candidate, FactField name) {
  const ClaimField* entry = nullptr;
  for (const auto& field : fields)
    if (field.name == name) entry = &field;
  if (!entry) return std::nullopt;
  memory::Field out;
  for (const auto& source : entry->sources) {
    auto at = std::find_if(source_turns.begin(), source_turns.end(),
                           [&](const PacketTurn& turn) { return turn.id == source.turn_id; });
    if (at == source_turns.end()) return std::nullopt;
    // The index counts from the start of `source_turns`, not from the turn's number: if the
    // exchange shows T4 to T6, a source on T5 gets index 1.
    out.spans.push_back(memory::Span{static_cast<std::uint64_t>(at - source_turns.begin()), source.quote});
  }
  // A field without sources still succeeds, with no spans; for the status that means an empty
  // text.
  out.text = name == FactField::value    ? std::string(candidate)
             : name == FactField::status ? status_text(entry->sources)
                                         : entry->text;
  return out;
}

std::optional<std::vector<memory::SourceEvent>> events_from_selection(
    std::span<const SelectedEvent> events, std::span<const PacketTurn> source_turns) {
  const auto index_of = [&](std::string_view id) -> std::optional<std::uint64_t> {
    for (std::size_t i = 0; i < source_turns.size(); ++i)
      if (source_turns[i].id == id) return i;
    return std::nullopt;
  };
  std::vector<memory::SourceEvent> out;
  for (const auto& event : events) {
    auto at = index_of(event.turn_id);
    auto candidate = index_of(event.candidate_turn_id);
    // Both turns must lie in the exchange; one event that points outside it discards the whole
    // list and with it the proposal.
    if (!at || !candidate) return std::nullopt;
    out.push_back(memory::SourceEvent{*at, *candidate, event.state.text(), event.quote});
  }
  return out;
}

std::optional<memory::Proposal> assemble_fact_proposal(std::span<const PacketTurn> turns,
                                                       const FactFields& fields,
                                                       const SupportingExchange& exchange,
                                                       const memory::Provenance& provenance) {
  std::vector<PacketTurn> source_turns;
  for (const auto& turn : turns) {
    // Filtering keeps the order of `turns`. The proposal's sources are built one for one from this
    // list, so span and event indexes fit them; reordering either list alone would tie quotes to
    // other turns.
    if (std::find(exchange.exchange_turn_ids.begin(), exchange.exchange_turn_ids.end(), turn.id) !=
        exchange.exchange_turn_ids.end())
      source_turns.push_back(turn);
  }
  memory::Proposal proposal;
  for (const auto& turn : source_turns) {
    proposal.sources.push_back(memory::Source{turn.session_id, turn.stable_id, turn.recorded_at, turn.speaker,
                                              turn.source, turn.start_ms, turn.end_ms, turn.word_start,
                                              turn.word_end, turn.text});
  }
  // This array has to follow the order of kFactFieldWords, as the loop pairs the two by position.
  // Swapping two entries would still compile and would put, say, the unit's text into the status.
  memory::Field* targets[] = {&proposal.subject, &proposal.property, &proposal.value,
                              &proposal.unit,    &proposal.status,   &proposal.timeframe};
  for (std::size_t i = 0; i < kFactFieldWords.words.size(); ++i) {
    auto field =
        field_from_selection(fields.fields, source_turns, exchange.candidate, kFactFieldWords.words[i].first);
    if (!field) return std::nullopt;
    *targets[i] = std::move(*field);
  }
  auto events = events_from_selection(fields.events, source_turns);
  if (!events) return std::nullopt;
  proposal.events = std::move(*events);
  proposal.candidate = exchange.candidate;
  proposal.assertion_basis = exchange.kind.text();
  proposal.provenance = provenance;
  return proposal;
}

}  // namespace corvalune::discover::dialogue_graph
