#pragma once
// The host-side facts answer writing needs of branches answered from whole recordings and of list
// branches: which evidence keys stand for whole recordings, the de-duplicated accepted members, the
// requested facts of a recording (title, date, people) and which of them a draft still leaves out.
// Reads the run and the store; changes nothing.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/answer/answer_lines.h"
#include "discover/run/exhaustive_state.h"

namespace corvalune::discover {

struct RunContext;

// One fact a draft still misses, with the keys whose recordings need it.
struct FactGroup {
  std::string text;
  std::vector<std::string> evidence_keys;
  bool operator==(const FactGroup&) const = default;
};

// At most one key per recording, the first met over supported branches answered from the recording with
// coverage all.
std::vector<std::string> whole_recording_keys(const RunContext& run);
// The accepted members of supported or partial passage branches with coverage all, one per (recording,
// word key); a person-qualification row, else the row from the shorter passage, wins a repeat.
std::vector<MemberRow> exhaustive_member_rows(const RunContext& run);
bool is_person_qualification_row(const RunContext& run, std::string_view key, std::string_view text);
// "recording_identity", "recording_time", "recording_people" as the branches listing the key request them.
std::vector<std::string> recording_fact_kinds(const RunContext& run, std::string_view key);
// Title, date and people of the key's recording as requested; empty when it cannot be read.
std::vector<std::string> recording_facts(const RunContext& run, std::string_view key);

bool is_asker_or_me(const std::optional<std::string>& asker, std::string_view name);
// Candidates whose word list and the name's contain one another contiguously (both non-empty).
std::vector<std::size_t> matching_name_positions(std::string_view name,
                                                 std::span<const std::string> candidates);

// The recording facts of `keys` no supported line mentions: people first as one group, then the rest.
std::vector<FactGroup> missing_recording_facts(const RunContext& run, std::span<const std::string> keys,
                                               std::span<const AnswerLine> lines);

// The exchange recorded for (key, finding text), each line `speaker: "text"` (text collapsed and quoted),
// joined by spaces; none when the pair has no exchange.
std::optional<std::string> canonical_exchange_text(const RunContext& run, std::string_view key,
                                                   std::string_view text);

}  // namespace corvalune::discover
