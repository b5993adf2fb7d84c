/*
 * Turns the findings of a detection into inbox suggestions and removes suggestions whose evidence
 * has changed since. Three records in the state prevent repeated offers: `seen` holds utterance
 * fingerprints per workflow, `handled` the exact quotes already offered, and `drafted` word hashes
 * that recognise nearly the same quote in another recording. Adding writes all three, and dropping
 * a stale suggestion that was never opened takes back its `handled` and `drafted` marks. Changes
 * are made only to the state passed in; nothing here writes it to the store.
 */
#include "workflows/inbox.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/clock.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "workflows/manager.h"

namespace corvalune::workflows {
namespace {

using Ordered = nlohmann::ordered_json;

// Letters and numbers form words, and everything else separates them: "don't" gives "don" and "t",
// while "½" counts as a number.
bool word_character(char32_t c) {
  if (c < 0x80) return base::is_ascii_alnum(static_cast<char>(c));
  const auto scalar = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(scalar);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The key starts with "<recording>:", the prefix by which forget_recording finds it.
std::string seen_key(std::int64_t recording, std::string_view workflow_id, std::string_view stable_id) {
  return std::to_string(recording) + ":" + std::string(workflow_id) + ":" + std::string(stable_id);
}

// The unfilled draft a new step gets for its service; every field of the kind is written.
Ordered initial_draft(std::string_view provider, const DetectedItem& item) {
  // Fields the finding cannot supply start as empty strings, empty lists or null. The last branch
  // takes every provider not named before it, so a further service needs its own branch ahead of
  // it.
  Ordered d = Ordered::object();
  const auto& title = item.title;
  const auto& body = item.body;
  if (provider == "slack") {
    d["action"] = "slack_message", d["text"] = body, d["channel"] = "";
  } else if (provider == "jira" && item.is_comment) {
    d["action"] = "jira_comment", d["issue_key"] = item.issue_reference.value_or(""), d["text"] = body;
    d["site"] = "";
  } else if (provider == "jira") {
    d["action"] = "jira_create", d["title"] = title, d["text"] = body, d["site"] = "", d["project"] = "";
    d["issue_type"] = "";
  } else if (provider == "google_calendar") {
    d["action"] = "calendar_create", d["title"] = title, d["text"] = body, d["start"] = "", d["end"] = "";
    d["attendees"] = Ordered::array(), d["meet"] = true;
  } else if (provider == "gmail") {
    d["action"] = "gmail_send", d["to"] = Ordered::array(), d["subject"] = title, d["text"] = body;
  } else if (provider == "google_docs") {
    d["action"] = "docs_create", d["title"] = title, d["text"] = body;
  } else if (provider == "whatsapp") {
    d["action"] = "whatsapp_template", d["to"] = "", d["template"] = "", d["language"] = "";
    // The text goes in as the first template parameter, as this kind has no text field of its own.
    d["parameters"] = Ordered::array({body}), d["phone_id"] = "";
  } else if (provider == "telegram") {
    d["action"] = "telegram_message", d["text"] = body, d["chat"] = "";
  } else if (provider == "teams") {
    d["action"] = "teams_message", d["text"] = body, d["team"] = "", d["channel"] = "", d["chat"] = "";
  } else if (provider == "google_chat") {
    d["action"] = "google_chat_message", d["text"] = body, d["space"] = "";
  } else {  // hubspot, salesforce
    d["action"] = "crm_activity", d["provider"] = provider, d["kind"] = "task", d["record_type"] = "contact";
    d["record_id"] = "", d["title"] = title, d["text"] = body, d["due"] = nullptr;
  }
  return d;
}

// Null when no workflow has the id. The pointer refers into the vector and holds only while that
// is unchanged.
const Workflow* find_workflow(const std::vector<Workflow>& workflows, std::string_view id) {
  auto found = std::find_if(workflows.begin(), workflows.end(), [&](const Workflow& w) { return w.id == id; });
  return found == workflows.end() ? nullptr : &*found;
}

// Reverses the joining in drafted_entry. Empty pieces are skipped, so an empty text gives an empty
// list; the order is kept, so hashes stored sorted come back sorted.
std::vector<std::string> split_hashes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > start) out.emplace_back(text.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

}  // namespace

// Reduces a text to its set of words: order, case, punctuation and repeats are lost, so "Send it,
// send IT" gives two hashes.
std::vector<std::string> word_hashes(std::string_view text) {
  std::vector<std::string> hashes;
  const std::u32string scalars = base::decode_utf8(text);
  std::size_t i = 0;
  while (i < scalars.size()) {
    if (!word_character(scalars[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < scalars.size() && word_character(scalars[end])) ++end;
    const std::string word = base::lower_case(base::encode_utf8(std::u32string_view(scalars).substr(i, end - i)));
    // Eight hex digits keep the stored entries short; two different words may rarely share a hash.
    hashes.push_back(base::sha256_hex(word).substr(0, 8));
    i = end;
  }
  // Sorted and without repeats, two lists with the same words are equal element by element, which
  // near_duplicate uses for its quick answer.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

bool near_duplicate(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Two texts without any word are not duplicates of each other, although their lists are equal.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::set<std::string> sa(a.begin(), a.end());
  const std::set<std::string> sb(b.begin(), b.end());
  std::size_t shared = 0;
  for (const auto& hash : sa) shared += sb.count(hash);
  const std::size_t all = sa.size() + sb.size() - shared;
  // Shared words must make up at least nine tenths of all distinct words, in whole numbers to
  // avoid rounding. Sets of 9 and 10 sharing 9 pass (90 >= 90); two sets of 10 sharing 9 have 11
  // words in all and fail (90 < 99). Short quotes have to match exactly, through the equality test
  // above.
  return std::min(sa.size(), sb.size()) > 5 && 10 * shared >= 9 * all;
}

// Gives "<recording>:" followed by the hashes with single spaces between them. The same quote
// always gives the same entry, which lets drop_stale_suggestions erase it by value.
std::string drafted_entry(std::int64_t recording, std::string_view quote) {
  std::string entry = std::to_string(recording) + ":";
  const auto hashes = word_hashes(quote);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0) entry += ' ';
    entry += hashes[i];
  }
  return entry;
}

std::string handled_key(std::string_view workflow_id, std::int64_t recording, std::string_view quote) {
  std::string material(workflow_id);
  // The zero byte keeps the two parts apart: without it, workflow "ab" with quote "c" would hash
  // like "a" with "bc".
  material += '\0';
  material += quote;
  return std::to_string(recording) + ":" + base::sha256_hex(material);
}

Result<std::string, WorkflowError> random_hex_id() {
  auto id = base::random_hex(16);
  if (!id) return storage_unavailable();
  return std::move(*id);
}

// Each finding passes the checks in turn and is skipped at the first that rules it out. A failure
// does not roll back: suggestions added before it remain in `state`.
Result<void, WorkflowError> add_suggestions(WorkflowState& state, const std::vector<Workflow>& workflows_run,
                                            const std::vector<store::UtteranceRow>& transcript,
                                            std::int64_t recording, std::string_view recording_title,
                                            const std::vector<DetectedItem>& items) {
  const std::string own_prefix = std::to_string(recording) + ":";
  for (const auto& item : items) {
    if (item.utterance_index >= transcript.size()) continue;
    const store::UtteranceRow& utterance = transcript[item.utterance_index];
    const std::string fingerprint = utterance_fingerprint(utterance);
    // Already considered with this content, or already offered.
    if (auto seen = state.seen.find(seen_key(recording, item.workflow_id, utterance.stable_id));
        seen != state.seen.end() && seen->second == fingerprint) {
      continue;
    }
    // This check goes by the exact quote, so a quote already offered stays out even when its
    // utterance was edited and has a new fingerprint.
    const std::string handled = handled_key(item.workflow_id, recording, item.quote);
    if (std::find(state.handled.begin(), state.handled.end(), handled) != state.handled.end()) continue;
    const Workflow* workflow = find_workflow(workflows_run, item.workflow_id);
    if (!workflow) continue;  // a finding of a workflow that was not run cannot be offered
    // Only workflows with steps are compared across recordings; one without steps may offer the
    // same words again for each recording.
    if (!workflow->steps.empty()) {
      const auto hashes = word_hashes(item.quote);
      const bool drafted_elsewhere = std::any_of(state.drafted.begin(), state.drafted.end(), [&](const auto& e) {
        const std::size_t colon = e.find(':');
        // Entries of this recording are passed over, so a similar but not identical quote within
        // it can still be offered.
        return !e.starts_with(own_prefix) && colon != std::string::npos &&
               near_duplicate(split_hashes(std::string_view(e).substr(colon + 1)), hashes);
      });
      if (drafted_elsewhere) continue;
      // Catches what `drafted` cannot: suggestions without steps, which never get an entry there,
      // and those whose entry was trimmed away below.
      const bool offered_elsewhere =
          std::any_of(state.suggestions.begin(), state.suggestions.end(), [&](const Suggestion& s) {
            return s.session_id != recording && near_duplicate(hashes, word_hashes(s.evidence.quote));
          });
      if (offered_elsewhere) continue;
    }
    // Tested before anything is added, so a full inbox gains no partial entry. A full `handled`
    // list refuses instead of dropping its oldest entry, since a forgotten key would let that
    // finding be offered again.
    if (state.suggestions.size() >= kMaxSuggestions || state.handled.size() >= kMaxBookkeeping) {
      return workflow_failure(WorkflowFailure::inbox_full);
    }
    Suggestion suggestion;
    suggestion.id = TRY(random_hex_id());
    suggestion.workflow_id = item.workflow_id;
    suggestion.workflow_name = workflow->name;
    suggestion.session_id = recording;
    suggestion.recording_title = std::string(recording_title);
    // A clock set before 1970 gives 0 instead of a negative time.
    suggestion.created_ms = std::max<std::int64_t>(0, base::clock().unix_millis());
    suggestion.title = item.title;
    suggestion.evidence = Evidence{utterance.stable_id, fingerprint,        utterance.source,
                                   utterance.start_ms,  utterance.speaker, item.quote};
    for (const auto& provider : workflow->steps) {
      suggestion.steps.push_back(SuggestedStep{provider, initial_draft(provider, item), false, std::nullopt});
    }
    state.suggestions.push_back(std::move(suggestion));
    // Marked when offered, not when the user acts on it, so a later detection does not repeat it.
    state.handled.push_back(handled);
    if (!workflow->steps.empty()) {
      state.drafted.push_back(drafted_entry(recording, item.quote));
      // The oldest entry makes room for the new one; the loss only weakens the comparison with
      // other recordings.
      if (state.drafted.size() > kMaxBookkeeping) state.drafted.erase(state.drafted.begin());
    }
  }
  // Marks every utterance for every workflow that ran, with or without a finding. This has to
  // follow the loop above: done earlier, each finding would match its own mark and be skipped.
  for (const auto& workflow : workflows_run) {
    for (const auto& utterance : transcript) {
      state.seen[seen_key(recording, workflow.id, utterance.stable_id)] = utterance_fingerprint(utterance);
    }
  }
  // Counted after writing, because marking an utterance again replaces its key and does not add
  // one.
  if (state.seen.size() > kMaxBookkeeping) return workflow_failure(WorkflowFailure::inbox_full);
  return ok();
}

// The fingerprint covers source, times, speaker and text, so a change to any of them invalidates
// the evidence, as does the loss of the utterance.
bool evidence_still_valid(const Suggestion& suggestion, const std::vector<store::UtteranceRow>& transcript) {
  return std::any_of(transcript.begin(), transcript.end(), [&](const store::UtteranceRow& u) {
    return u.stable_id == suggestion.evidence.stable_id && utterance_fingerprint(u) == suggestion.evidence.fingerprint;
  });
}

// Works in two passes: all transcripts are loaded first, so a storage failure returns before the
// state has been touched.
Result<void, WorkflowError> drop_stale_suggestions(WorkflowState& state, store::StoreHandle& store) {
  std::map<std::int64_t, std::vector<store::UtteranceRow>> transcripts;
  for (const auto& suggestion : state.suggestions) {
    if (transcripts.contains(suggestion.session_id)) continue;
    auto transcript = load_recording_transcript(store, suggestion.session_id);
    // A recording beyond the size limit is no failure here; it counts as an empty transcript, and
    // its suggestions are dropped below.
    if (!transcript && !transcript.error().is(WorkflowFailure::recording_too_large)) {
      return fail(std::move(transcript).error());
    }
    transcripts[suggestion.session_id] = transcript ? std::move(*transcript) : std::vector<store::UtteranceRow>{};
  }
  std::vector<Suggestion> kept;
  for (auto& suggestion : state.suggestions) {
    if (evidence_still_valid(suggestion, transcripts[suggestion.session_id])) {
      kept.push_back(std::move(suggestion));
      continue;
    }
    const bool opened =
        std::any_of(suggestion.steps.begin(), suggestion.steps.end(), [](const auto& s) { return s.opened; });
    // An opened suggestion goes too, but its `handled` and `drafted` marks stay, so the same
    // finding is not offered a second time.
    if (opened) continue;
    // Never opened: the finding may be offered again.
    const std::string handled = handled_key(suggestion.workflow_id, suggestion.session_id, suggestion.evidence.quote);
    // Both values are rebuilt from the suggestion and must come out exactly as add_suggestions
    // stored them. The `seen` mark can stay, as an edited utterance no longer matches its
    // fingerprint.
    std::erase(state.handled, handled);
    std::erase(state.drafted, drafted_entry(suggestion.session_id, suggestion.evidence.quote));
  }
  state.suggestions = std::move(kept);
  return ok();
}

std::set<std::string> suggestion_key_set(const std::vector<Suggestion>& suggestions) {
  std::set<std::string> keys;
  for (const auto& suggestion : suggestions) keys.insert(suggestion.id);
  return keys;
}

// Given the key set taken before add_suggestions ran, this returns just the suggestions it added,
// in inbox order.
std::vector<NewSuggestion> filter_known_suggestions(const std::vector<Suggestion>& suggestions,
                                                    const std::set<std::string>& known) {
  std::vector<NewSuggestion> out;
  for (const auto& suggestion : suggestions) {
    // A suggestion without steps (every intent automation's) is announced too, with no services:
    // otherwise nothing a detection finds would ever reach the panel.
    if (known.contains(suggestion.id)) continue;
    NewSuggestion entry{suggestion.id, suggestion.workflow_name, {}};
    for (const auto& step : suggestion.steps) entry.providers.push_back(step.provider);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> open_suggestion_keys(const std::vector<Suggestion>& suggestions) {
  std::vector<std::string> out;
  for (const auto& suggestion : suggestions) {
    // One opened step is enough to leave the suggestion out. Without steps nothing can be opened,
    // so such a suggestion is always listed.
    const bool opened =
        std::any_of(suggestion.steps.begin(), suggestion.steps.end(), [](const auto& s) { return s.opened; });
    if (!opened) out.push_back(suggestion.id);
  }
  return out;
}

}  // namespace corvalune::workflows
