/*
 * Reads the facts an answer can state straight from accepted evidence: rows gathered by exhaustive
 * branches, and the title, date and people of whole recordings. Branch records, passages and the
 * recording store are read through the run context, and none of it is changed here. For
 * recordings, the claim acts of the branches citing a key decide which kinds of fact it yields;
 * the profile is then turned into those facts, and the ones that supported lines already say are
 * left out. A branch's index in `run.branches` is also its key in the claim act and member row
 * maps, so reordering the branches would break those lookups.
 */
#include "discover/answer/answer_facts.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/run/exhaustive_common.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "discover/words/claim_vocabulary.h"

namespace corvalune::discover {
namespace {

bool holds_key(std::span<const std::string> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool same_name_folded(std::string_view a, std::string_view b) {
  return base::ascii_lower(a) == base::ascii_lower(b);
}

// Looks for the needle as consecutive whole words. An empty needle is refused here because
// std::search would report it as found everywhere.
bool run_within(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
  if (needle.empty() || needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::optional<ClaimAct> claim_act_of(const RunContext& run, std::uint64_t branch) {
  const auto found = run.branch_claim_acts.find(branch);
  if (found == run.branch_claim_acts.end()) return std::nullopt;
  return found->second;
}

std::size_t passage_word_count(const EvidencePassage* passage) {
  // A missing passage counts as the longest possible, so a passage that exists wins the
  // shorter-passage comparison in exhaustive_member_rows.
  if (!passage) return SIZE_MAX;
  std::string joined;
  for (const auto& row : passage->rows) {
    if (!joined.empty()) joined += '\n';
    joined += row.text;
  }
  return base::count_words(joined);
}

void push_name(std::vector<std::string>& names, std::string name) {
  if (std::none_of(names.begin(), names.end(),
                   [&](const std::string& n) { return same_name_folded(n, name); }))
    names.push_back(std::move(name));
}

}  // namespace

std::optional<std::string> canonical_exchange_text(const RunContext& run, std::string_view key,
                                                   std::string_view text) {
  // Key and text must both match exactly. An unknown pair gives nullopt, while a stored exchange
  // without lines gives an empty string, so callers can tell the two apart.
  const auto found = run.answer.canonical_exchanges.find({std::string(key), std::string(text)});
  if (found == run.answer.canonical_exchanges.end()) return std::nullopt;
  std::string out;
  for (const auto& line : found->second) {
    if (!out.empty()) out += ' ';
    out += line.speaker + ": " + base::debug_quoted(base::collapse_white_space(line.text));
  }
  return out;
}

std::vector<std::string> whole_recording_keys(const RunContext& run) {
  std::vector<std::string> keys;
  std::set<std::int64_t> recordings;
  for (const auto& branch : run.branches) {
    if (branch.status != BranchStatus::supported || !branch.answer_from_recording || !branch.coverage_all)
      continue;
    for (const auto& key : branch.evidence_keys) {
      const auto* passage = passage_of(run, key);
      // The insert doubles as the duplicate test: the first key that resolves to a passage stands
      // for its recording and later keys of that recording are skipped. The null test has to come
      // first, since the insert reads the passage.
      if (!passage || !recordings.insert(passage->recording_id).second) continue;
      keys.push_back(key);
    }
  }
  return keys;
}

bool is_person_qualification_row(const RunContext& run, std::string_view key, std::string_view text) {
  const std::string wanted = word_normal_form(text);
  for (std::uint64_t b = 0; b < run.branches.size(); ++b) {
    if (claim_act_of(run, b) != ClaimAct::person_qualification || !holds_key(run.branches[b].evidence_keys, key))
      continue;
    const auto rows = run.exhaustive.member_rows.find(b);
    if (rows == run.exhaustive.member_rows.end()) continue;
    for (const auto& row : rows->second) {
      if (row.evidence_key == key && word_normal_form(row.text) == wanted) return true;
    }
  }
  return false;
}

// Rows are duplicates when they share a recording and a normalized wording; the same words in two
// recordings stay two rows. Output follows first appearance, even where a later duplicate takes
// over a slot.
std::vector<MemberRow> exhaustive_member_rows(const RunContext& run) {
  std::vector<MemberRow> out;
  std::map<std::pair<std::int64_t, std::string>, std::size_t> seen;
  for (std::uint64_t b = 0; b < run.branches.size(); ++b) {
    const auto& branch = run.branches[b];
    const bool counted = branch.status == BranchStatus::supported || branch.status == BranchStatus::partial;
    if (!counted || branch.answer_from_recording || !branch.coverage_all) continue;
    const auto rows = run.exhaustive.member_rows.find(b);
    if (rows == run.exhaustive.member_rows.end()) continue;
    for (const auto& row : rows->second) {
      if (!holds_key(branch.evidence_keys, row.evidence_key)) continue;
      const auto* passage = passage_of(run, row.evidence_key);
      const std::string word_key = word_normal_form(row.text);
      // Text that normalizes to nothing has no identity to compare, so the row is dropped.
      if (!passage || word_key.empty()) continue;
      const auto identity = std::make_pair(passage->recording_id, word_key);
      const auto found = seen.find(identity);
      if (found == seen.end()) {
        seen.emplace(identity, out.size());
        out.push_back(row);
        continue;
      }
      MemberRow& held = out[found->second];
      const bool later_person = is_person_qualification_row(run, row.evidence_key, row.text);
      const bool held_person = is_person_qualification_row(run, held.evidence_key, held.text);
      // A person qualification row beats an ordinary one whatever the lengths; between equals the
      // shorter passage wins, and a tie keeps the held row. With an ordinary row held from a
      // 120-word passage, an ordinary one from 80 words replaces it, and so does a person row from
      // 300 words.
      const bool replace =
          (later_person && !held_person) ||
          (later_person == held_person &&
           passage_word_count(passage) < passage_word_count(passage_of(run, held.evidence_key)));
      // The whole row is replaced, evidence key included, so the text stays with the passage it
      // came from. The index in `seen` remains right because both rows share one identity.
      if (replace) held = row;
    }
  }
  return out;
}

// Collects the distinct recording acts of the whole-recording branches that cite this key. An
// empty result means no restriction: recording_facts then returns every kind.
std::vector<std::string> recording_fact_kinds(const RunContext& run, std::string_view key) {
  std::vector<std::string> kinds;
  for (std::uint64_t b = 0; b < run.branches.size(); ++b) {
    const auto& branch = run.branches[b];
    if (!branch.answer_from_recording || !branch.coverage_all || !holds_key(branch.evidence_keys, key))
      continue;
    const auto act = claim_act_of(run, b);
    if (!act || !is_recording(*act)) continue;
    const std::string word(word_of(*act));
    if (!holds_key(kinds, word)) kinds.push_back(word);
  }
  return kinds;
}

bool is_asker_or_me(const std::optional<std::string>& asker, std::string_view name) {
  const std::string_view trimmed = base::trim(name);
  if (base::ascii_lower(trimmed) == "me") return true;
  if (asker) return base::lower_case(trimmed) == base::lower_case(base::trim(*asker));
  return false;
}

// A name matches when the shorter one is a run of whole words inside the longer, in either
// direction: "Ana" matches "Ana Ruiz", but "Ruiz Ana" does not. All positions are returned so that
// the caller can see ambiguity.
std::vector<std::size_t> matching_name_positions(std::string_view name,
                                                 std::span<const std::string> candidates) {
  std::vector<std::size_t> out;
  const auto words = word_tokens(name);
  if (words.empty()) return out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto other = word_tokens(candidates[i]);
    if (other.empty()) continue;
    const bool match = words.size() <= other.size() ? run_within(other, words) : run_within(words, other);
    if (match) out.push_back(i);
  }
  return out;
}

std::vector<std::string> recording_facts(const RunContext& run, std::string_view key) {
  const auto* passage = passage_of(run, key);
  if (!passage || !run.store) return {};
  auto profile = read_recording_profile(*run.store, passage->recording_id);
  // Two separate failures end here: the read gave no result, or it gave one that holds no profile.
  // Either yields no facts.
  if (!profile || !*profile) return {};
  const RecordingProfile& p = **profile;
  const auto& asker = run.answer.asker_name;

  const std::string title = p.title && !base::is_blank(*p.title) ? std::string(base::trim(*p.title))
                                                                 : std::string("Untitled recording");
  const std::string date = local_date(p.started_at, 0);

  std::vector<std::string> speakers;
  for (const auto& speaker : p.speakers) {
    const std::string name(base::trim(speaker));
    if (!name.empty() && !is_asker_or_me(asker, name)) speakers.push_back(name);
  }
  std::vector<std::string> participants;
  for (const auto& participant : p.calendar_participants) {
    std::string_view part = participant;
    // Keeps what stands before the separator, so "Ana Ruiz · guest" becomes "Ana Ruiz". The cut
    // precedes the '@' test, so an entry is rejected only when its name part itself holds one.
    if (const auto cut = part.find(" \u00B7 "); cut != std::string_view::npos) part = part.substr(0, cut);
    const std::string name(base::trim(part));
    if (name.empty() || name.find('@') != std::string::npos || is_asker_or_me(asker, name)) continue;
    participants.push_back(name);
  }
  std::vector<std::string> people;
  std::vector<bool> used(participants.size(), false);
  for (const auto& speaker : speakers) {
    const auto matches = matching_name_positions(speaker, participants);
    std::string name = speaker;
    // Only a single match is trusted to be the same person. Speaker "Ana" with participant "Ana
    // Ruiz" becomes "Ana Ruiz"; with "Ana Ruiz" and "Ana Lopez" both invited, "Ana" stays as it is
    // and both participants are still listed below.
    if (matches.size() == 1) {
      used[matches.front()] = true;
      const std::string& participant = participants[matches.front()];
      if (word_tokens(participant).size() > word_tokens(speaker).size()) name = participant;
    }
    push_name(people, std::move(name));
  }
  for (std::size_t i = 0; i < participants.size(); ++i) {
    if (!used[i]) push_name(people, participants[i]);
  }

  const auto kinds = recording_fact_kinds(run, key);
  std::vector<std::string> facts;
  const bool all = kinds.empty();
  // These literals must equal what word_of gives for the acts, because recording_fact_kinds stores
  // those words. Facts of a kind that matches none of them would be silently left out.
  if (all || holds_key(kinds, "recording_identity")) facts.push_back(title);
  if (all || holds_key(kinds, "recording_time")) facts.push_back(date);
  if (all || holds_key(kinds, "recording_people")) {
    for (const auto& person : people) {
      // Also skips a person whose name is already the recording's title.
      if (std::none_of(facts.begin(), facts.end(),
                       [&](const std::string& f) { return same_name_folded(f, person); }))
        facts.push_back(person);
    }
  }
  return facts;
}

std::vector<FactGroup> missing_recording_facts(const RunContext& run, std::span<const std::string> keys,
                                               std::span<const AnswerLine> lines) {
  std::string mentioned_text;
  for (const auto& line : lines) {
    // Unsupported lines don't count as mentions, so a fact that stands only in an unverified line
    // is still reported missing.
    if (!line.supported) continue;
    if (!mentioned_text.empty()) mentioned_text += '\n';
    mentioned_text += line.text;
  }
  const auto mentioned = word_tokens(mentioned_text);
  auto is_mentioned = [&](std::string_view fact) { return run_within(mentioned, word_tokens(fact)); };

  std::vector<FactGroup> people, general;
  // The same fact from several recordings becomes one group citing each key once.
  auto add = [](std::vector<FactGroup>& list, const std::string& fact, const std::string& key) {
    for (auto& group : list) {
      if (same_name_folded(group.text, fact)) {
        if (!holds_key(group.evidence_keys, key)) group.evidence_keys.push_back(key);
        return;
      }
    }
    list.push_back({fact, {key}});
  };
  for (const auto& key : keys) {
    const auto kinds = recording_fact_kinds(run, key);
    const auto facts = recording_facts(run, key);
    if (!kinds.empty()) {
      // Names are gathered for one merged entry only when people are all that was asked of this
      // recording; otherwise each fact forms its own group.
      const bool people_only = kinds.size() == 1 && kClaimActWords.parse(kinds.front()) == ClaimAct::recording_people;
      for (const auto& fact : facts) {
        if (is_mentioned(fact)) continue;
        add(people_only ? people : general, fact, key);
      }
    } else if (!facts.empty()) {
      std::string joined;
      for (const auto& fact : facts) joined += (joined.empty() ? "" : " \u00B7 ") + fact;
      // Without a restriction the facts form one text, left out only if its words all appear
      // consecutively in the supported lines. A line giving just the title does not suppress it.
      if (!is_mentioned(joined)) general.push_back({joined, {key}});
    }
  }
  std::vector<FactGroup> out;
  // People come first, as one group: "Ana Ruiz" from one recording and "Ben Cole" from another
  // give "Ana Ruiz, Ben Cole" citing both keys.
  if (!people.empty()) {
    FactGroup merged;
    for (const auto& group : people) {
      merged.text += (merged.text.empty() ? "" : ", ") + group.text;
      for (const auto& key : group.evidence_keys) {
        if (!holds_key(merged.evidence_keys, key)) merged.evidence_keys.push_back(key);
      }
    }
    out.push_back(std::move(merged));
  }
  out.insert(out.end(), general.begin(), general.end());
  return out;
}

}  // namespace corvalune::discover
