/*
 * Turns the capture service's transcript events into LiveUtterance rows, first in the recording
 * state and afterwards in the store. There are two paths: apply_utterance_event adds or revises
 * one row, apply_transcript_event replaces the whole list. Both attribute speakers, change the
 * CaptureStateRecord they are handed, raise transcript_rev and leave their rows in the
 * EventOutcome. store_transcript then writes from that outcome alone, so it needs no access to the
 * state. The state holds just the newest rows, while the outcome of a full transcript carries them
 * all.
 */
#include "sidecar/transcript_events.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "sidecar/dispatch.h"
#include "sidecar/event_outcome.h"
#include "speaker_attribution/speaker_attribution.h"
#include "store/recording_types.h"
#include "store/speaker_label.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::sidecar {

using base::json::signed_member;
using base::json::unsigned_member;
namespace {

using nlohmann::json;

// The Meet context of the recording in progress, copied from the browser bridge (only while the bridge
// is available and its speaker attribution is switched on); without one rows keep their default speaker.
std::optional<speaker_attribution::MeetContext> meet_context(const Services& services) {
  if (!services.meet_context) return std::nullopt;
  return services.meet_context();
}

// A start in milliseconds: an integer, negative ones as 0; anything else (or beyond the signed range) 0.
std::int64_t read_start_ms(const json& object) {
  return std::max<std::int64_t>(0, signed_member(object, "start_ms").value_or(0));
}

// An end in milliseconds, never before the start.
std::int64_t read_end_ms(const json& object, std::int64_t start_ms) {
  return std::max(start_ms, signed_member(object, "end_ms").value_or(start_ms));
}

// The `id` when it says something, else an id built from the source and the sequence number.
std::string stable_id(const json* id, const std::string& source, std::uint64_t index) {
  if (id && id->is_string() && !base::is_blank(id->get_ref<const std::string&>()))
    return id->get<std::string>();
  // Built from values that stay the same when a row is sent again ("system:legacy:7"), so a resent
  // row without an id still finds the one already shown.
  return fmt::format("{}:legacy:{}", source, index);
}

std::optional<std::string> optional_string(const json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// Drops rows from the front, where the oldest are: 203 rows lose their first three.
void keep_newest(std::vector<LiveUtterance>& rows) {
  if (rows.size() > kLiveUtteranceLimit) rows.erase(rows.begin(), rows.end() - kLiveUtteranceLimit);
}

store::TranscriptRow to_store_row(const LiveUtterance& row) {
  return {row.id,       row.source, row.text, row.speaker, static_cast<std::int64_t>(row.index),
          row.start_ms, row.end_ms};
}

}  // namespace

std::uint64_t count_words(std::string_view text) {
  // Collapsing leaves one space between words, so the spaces plus one give the count: "hi   there"
  // becomes "hi there", one space, two words.
  const std::string collapsed = base::collapse_white_space(text);
  if (collapsed.empty()) return 0;
  return static_cast<std::uint64_t>(std::count(collapsed.begin(), collapsed.end(), ' ')) + 1;
}

std::vector<LiveUtterance> read_transcript_rows(const json& utterances) {
  std::vector<LiveUtterance> rows;
  if (!utterances.is_array()) return rows;
  for (const auto& element : utterances) {
    if (!element.is_object()) continue;
    const auto index = unsigned_member(element, "index");
    // Without an index a row has neither a place in the order nor a fallback id, so it is skipped.
    if (!index) continue;
    const json* text = base::json::find_member(element, "text");
    if (!text || !text->is_string()) continue;
    std::string_view trimmed = base::trim(text->get_ref<const std::string&>());
    if (trimmed.empty()) continue;

    LiveUtterance row;
    row.index = *index;
    row.text = std::string(trimmed);
    const json* source = base::json::find_member(element, "source");
    // The source is normalized before the speaker and the id are set, because both are derived
    // from it.
    row.source = normalize_source(source && source->is_string()
                                      ? std::optional<std::string_view>(source->get_ref<const std::string&>())
                                      : std::nullopt);
    row.speaker = speaker_attribution::default_speaker(
        row.source, optional_string(base::json::find_member(element, "speaker")));
    row.id = stable_id(base::json::find_member(element, "id"), row.source, row.index);
    row.start_ms = read_start_ms(element);
    row.end_ms = read_end_ms(element, row.start_ms);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Works in three passes: collect votes per generic label, choose the labels that qualify, then
// rename the rows still carrying such a label. `labels` must be as long as `rows`, since both are
// read with the same index. If five rows are labelled "S3" and three of them were attributed to
// the same name, the other two take that name as well.
void apply_name_consensus(std::vector<LiveUtterance>& rows,
                          const std::vector<std::optional<std::string>>& labels) {
  struct Vote {
    std::string name;
    std::uint64_t count = 0;
    bool conflicting = false;
  };
  std::set<std::string> known_names;
  std::map<std::string, Vote> votes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& label = labels[i];
    if (rows[i].source != "system" || !label || label->empty()) continue;
    if (!store::is_generic_speaker_label(*label)) {
      // Gathered over all rows before any vote is judged, so a real speaker who first appears in
      // the last row still blocks the name.
      known_names.insert(*label);
      continue;
    }
    if (rows[i].speaker == label || !rows[i].speaker) continue;  // no name found for this row
    const std::string& name = *rows[i].speaker;
    // The first vote enters with count 0 and is counted just below, where its name matches itself.
    // For later votes try_emplace leaves the stored entry alone.
    auto [vote, first] = votes.try_emplace(*label, Vote{name, 0, false});
    if (vote->second.name == name) {
      ++vote->second.count;
    } else {
      // One differing name rules the label out for good, however many rows agree on the first one.
      vote->second.conflicting = true;
    }
  }

  std::map<std::string, std::string> chosen;  // label → name
  std::map<std::string, int> claims;          // name → qualifying labels
  for (const auto& [label, vote] : votes) {
    if (vote.conflicting || vote.count < kNameConsensusRows || known_names.contains(vote.name)) continue;
    chosen.emplace(label, vote.name);
    // Counts how many qualifying labels want the same name; with two or more, none of them gets it
    // in the last pass.
    ++claims[vote.name];
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& label = labels[i];
    // Only rows whose speaker is still the bare label are renamed; a row that already got a name
    // keeps it.
    if (rows[i].source != "system" || !label || rows[i].speaker != label) continue;
    auto found = chosen.find(*label);
    if (found != chosen.end() && claims[found->second] == 1) rows[i].speaker = found->second;
  }
}

// Changes the state record directly and leaves a copy of the row in `outcome`, from which it is
// stored and translated later.
void apply_utterance_event(Services& services, CaptureStateRecord& state, const EventFields& fields,
                           const nlohmann::json& event, EventOutcome& outcome) {
  LiveUtterance row;
  row.index = fields.index;
  row.source = fields.source;
  row.text = fields.text;
  row.start_ms = read_start_ms(event);
  row.end_ms = read_end_ms(event, row.start_ms);
  const auto context = meet_context(services);
  row.speaker = speaker_attribution::attribute_speaker(context ? &*context : nullptr, row.source, fields.speaker,
                                                       row.start_ms, row.end_ms);
  row.id = stable_id(base::json::find_member(event, "id"), row.source, row.index);

  // A revision (a stable id the live view already shows) replaces that row where it stands, so the
  // page updates one row instead of showing the utterance twice.
  auto shown = std::find_if(state.utterances.begin(), state.utterances.end(),
                            [&](const LiveUtterance& held) { return held.id == row.id; });
  if (shown != state.utterances.end()) {
    // The old text's words are taken out before the new ones are added. The std::min keeps the
    // unsigned counter from wrapping below zero.
    state.live_word_count -= std::min(state.live_word_count, count_words(shown->text));
    state.live_word_count += count_words(row.text);
    *shown = row;
  } else {
    state.utterances.push_back(row);
    keep_newest(state.utterances);
    // Words of rows that keep_newest dropped stay counted, so the figure covers more than the rows
    // held.
    state.live_word_count += count_words(row.text);
  }
  ++state.transcript_rev;
  state.drop_partial(row.source);  // the source's revisable text is final now
  outcome.live_row = std::move(row);
}

// Replaces the live rows with the event's full list. Attribution needs each row's times and
// consensus needs the attributed rows, so the steps run in this order.
void apply_transcript_event(Services& services, CaptureStateRecord& state, const EventFields& fields,
                            const nlohmann::json& event, EventOutcome& outcome) {
  // A JSON null, which read_transcript_rows turns into an empty list when the event has no
  // `utterances`.
  static const json kNone;
  const json* listed = base::json::find_member(event, "utterances");
  std::vector<LiveUtterance> rows = read_transcript_rows(listed ? *listed : kNone);

  std::vector<std::optional<std::string>> labels;
  labels.reserve(rows.size());
  const auto context = meet_context(services);
  for (auto& row : rows) {
    // The label is saved before attribution overwrites the speaker, because apply_name_consensus
    // compares the two to see which rows got a name.
    labels.push_back(speaker_attribution::default_speaker(row.source, row.speaker));
    row.speaker = speaker_attribution::attribute_speaker(context ? &*context : nullptr, row.source,
                                                         std::move(row.speaker), row.start_ms, row.end_ms);
  }
  apply_name_consensus(rows, labels);

  std::uint64_t words = 0;
  // Counted before the list is cut: a transcript of 250 rows counts the words of all 250, while
  // the state keeps rows 51 to 250.
  for (const auto& row : rows) words += count_words(row.text);
  state.live_word_count = words;
  state.utterances.assign(rows.size() > kLiveUtteranceLimit ? rows.end() - kLiveUtteranceLimit : rows.begin(),
                          rows.end());
  ++state.transcript_rev;

  const json* pending = base::json::find_member(event, "speakers_pending");
  // An absent or non-boolean value reads as false, so an earlier pending mark does not outlast
  // this event.
  state.speakers_pending = pending && pending->is_boolean() && pending->get<bool>();
  if (const json* partial = base::json::find_member(event, "partial_text"); partial && partial->is_string()) {
    state.set_partial(fields.source, partial->get<std::string>());
  } else {
    state.drop_partial(fields.source);
  }

  outcome.translation_revisable_from_ms = signed_member(event, "translation_revisable_from_ms");
  outcome.transcript_source = fields.source;
  // Moved out last, after the state has copied what it keeps; the uncut list is what gets stored.
  outcome.final_transcript = std::move(rows);
}

Result<void, base::Sentence> store_transcript(store::StoreHandle& store, const EventOutcome& outcome) {
  // The empty value: `ok()` is a Result with a text error, which clang will not convert to this one.
  if (!store.is_open() || (!outcome.final_transcript && !outcome.live_row)) return {};
  auto report = [](const std::string& error) { return std::unexpected(base::sentence(kSavingTranscriptFailed, error)); };
  // The one gate is handed to both writes below and lives until the function returns.
  auto gate = store.write_gate();
  if (!gate) return report(gate.error().text());

  if (outcome.final_transcript) {
    std::vector<store::TranscriptRow> rows;
    rows.reserve(outcome.final_transcript->size());
    for (const auto& row : *outcome.final_transcript) rows.push_back(to_store_row(row));
    if (auto replaced = store.replace_session_utterances(*gate, rows); !replaced)
      return report(replaced.error().text());
  }
  if (outcome.live_row) {
    // The lambda gives TRY a place to return to, so a failure at any step ends up in the same
    // report.
    auto append = [&]() -> Result<void> {
      TRY(store.append_live_utterance(*gate, to_store_row(*outcome.live_row)));
      auto db = TRY(store.connection());
      // The guard lives to the end of the lambda, so the id checked below is the one the update
      // uses.
      auto recording = TRY(store.in_progress().recording.lock());
      if (!*recording) return ok();  // the row belonged to a deleted recording and was not written
      auto touch = TRY(db->prepare("UPDATE sessions SET updated_at = ?2 WHERE id = ?1"));
      TRY(touch.bind_all(**recording, base::clock().unix_seconds()));
      TRY(touch.execute());
      return ok();
    };
    if (auto appended = append(); !appended) return report(appended.error().text());
  }
  return {};
}

}  // namespace corvalune::sidecar
