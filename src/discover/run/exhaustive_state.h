#pragma once
// What list answers keep in a research run: the records every list stage passes along (a proposed member
// and an accepted member row), and the run-wide caches and per-branch results of qualifying a list
// branch, so a later qualification of the same branch (after more retrieval) only judges what is new.
// Quotes in cache keys are normalised (white space collapsed, lower-cased): the same words with other
// spacing or case are the same member.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace corvalune::discover {

// One proposed member of a list branch: its passage's evidence key, the exact transcript quote (empty
// allowed for briefing branches) and why it was proposed.
struct ExhaustiveCandidate {
  std::string evidence_key, quote, reason;
  bool operator==(const ExhaustiveCandidate&) const = default;
};

// An accepted member or finding as the answer writer reads it.
struct MemberRow {
  std::string evidence_key, text;
  bool operator==(const MemberRow&) const = default;
};

// A verified value composed from a member's spoken parts.
struct DerivedValue {
  std::string evidence_key, answer, derivation;
  bool operator==(const DerivedValue&) const = default;
};

// The findings already read from one passage for one branch: (quote, reason) pairs, or none when the
// passage was judged and gave no finding.
using CachedFindings = std::optional<std::vector<std::pair<std::string, std::string>>>;

// A member audit's verdict: accepted with (quote, reason), or rejected.
struct MemberVerdict {
  bool accepted = false;
  std::string quote, reason;
  bool operator==(const MemberVerdict&) const = default;
};

// (evidence key, normalised quote, branch).
using MemberKey = std::tuple<std::string, std::string, std::uint64_t>;

struct ExhaustiveState {
  // (branch, evidence key) → the passage's findings.
  std::map<std::pair<std::uint64_t, std::string>, CachedFindings> quote_cache;
  std::map<MemberKey, MemberVerdict> member_verdicts;
  // Members accepted while a set composition decision stood.
  std::set<MemberKey> accepted_members;
  // (evidence key, branch, quote) → (derived answer, derivation).
  std::map<std::tuple<std::string, std::uint64_t, std::string>, std::pair<std::string, std::string>> derivations;
  // The single-speaker utterance chosen for a member, or none when no single utterance answers.
  std::map<MemberKey, std::optional<std::string>> speaker_spans;

  // Branches whose member count both set readers confirmed (or a single span answered whole).
  std::set<std::uint64_t> count_confirmed;
  // Branches found to have no member after complete coverage.
  std::set<std::uint64_t> definitively_empty;
  // (branch, recording) pairs whose subject binding rests only on the recording's words.
  std::set<std::pair<std::uint64_t, std::int64_t>> word_bound_recordings;
  // Each branch's accepted (evidence key, quote) pairs, derived values and member rows.
  std::map<std::uint64_t, std::vector<std::pair<std::string, std::string>>> accepted_relations;
  std::map<std::uint64_t, std::vector<DerivedValue>> derived_values;
  std::map<std::uint64_t, std::vector<MemberRow>> member_rows;

  // Forgets what was judged from the passage of evidence key `key`, whose passage has changed.
  void drop_passage(const std::string& key) {
    std::erase_if(quote_cache, [&](const auto& item) { return item.first.second == key; });
    std::erase_if(member_verdicts, [&](const auto& item) { return std::get<0>(item.first) == key; });
    std::erase_if(accepted_members, [&](const MemberKey& member) { return std::get<0>(member) == key; });
    std::erase_if(derivations, [&](const auto& item) { return std::get<0>(item.first) == key; });
    std::erase_if(speaker_spans, [&](const auto& item) { return std::get<0>(item.first) == key; });
  }
};

}  // namespace corvalune::discover
