/*
 * Gives a branch one stated value per recording and, when at least two recordings have one,
 * settles it as supported instead of conflicting. Detection groups the accepted keys by recording,
 * takes the first usable quoted relation of a group and hands the values to the marking, which
 * updates the branch, its conflict flags and its value list together. The changes are made to the
 * run in memory, so the caller has to save the branch afterwards.
 */
#include "discover/qualification/per_recording.h"

#include <algorithm>

#include "base/text.h"
#include "discover/run/dropped_passages.h"
#include "discover/qualification/reconciliation_texts.h"
#include "discover/run/run_context.h"

namespace corvalune::discover {
namespace {

bool listed(std::span<const std::string> keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::vector<RecordingGroup> group_keys_by_recording(const RunContext& run, std::span<const std::string> keys) {
  std::vector<RecordingGroup> groups;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    // Entries from recordings 7, 9 and 7 again give two groups, 7 with two keys and 9 with one; a
    // repeated key is added once.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const RecordingGroup& g) {
      return g.recording_id == entry->passage.recording_id;
    });
    if (group == groups.end()) {
      groups.push_back({entry->passage.recording_id, {entry->key}});
    } else if (!listed(group->keys, entry->key)) {
      group->keys.push_back(entry->key);
    }
  }
  return groups;
}

bool detect_values_per_recording(RunContext& run, std::uint64_t branch) {
  const std::vector<std::string> accepted = run.branches.at(branch).evidence_keys;
  const auto relations = run.contracts.claim_relations.find(branch);
  std::vector<PerRecordingValue> values;
  for (const auto& group : group_keys_by_recording(run, accepted)) {
    if (relations == run.contracts.claim_relations.end()) break;
    for (const auto& relation : relations->second) {
      // A relation whose evidence spans two recordings cannot be credited to either, so its keys
      // must all lie in this group. The emptiness test is needed because all_of is true for an
      // empty list.
      if (relation.relation != ClaimRelation::support || !relation.is_direct_support() ||
          base::is_blank(relation.quote) || relation.evidence.empty() ||
          !std::all_of(relation.evidence.begin(), relation.evidence.end(),
                       [&](const std::string& key) { return listed(group.keys, key); }))
        continue;
      values.push_back({relation.evidence, std::string(base::trim(relation.quote))});
      break;
    }
  }
  return mark_values_per_recording(run, branch, std::move(values));
}

bool mark_values_per_recording(RunContext& run, std::uint64_t branch, std::vector<PerRecordingValue> values) {
  if (values.size() < 2) {
    run.verification.per_recording_values.erase(branch);
    return false;
  }
  if (values.size() > 3) values.resize(3);
  // Built after the cut to three, so the keys of a fourth recording do not reach the branch's
  // evidence.
  std::vector<std::string> union_keys;
  for (const auto& value : values) {
    for (const auto& key : value.keys) {
      if (!listed(union_keys, key)) union_keys.push_back(key);
    }
  }
  run.verification.checked_answer_values[branch] = values.front().value;
  run.contracts.verified_conflicts.erase(branch);
  run.verification.conflict_marked.erase(branch);
  ResearchBranch& record = run.branches.at(branch);
  record.status = BranchStatus::supported;
  record.status_reason = std::string(reconciliation_texts::kPerRecordingMarkReason);
  record.evidence_keys = union_keys;
  clear_dropped_passages(run, branch, union_keys);
  run.verification.per_recording_values[branch] = std::move(values);
  return true;
}

std::optional<ClaimEvidenceRelationView> first_relation_value_for_keys(
    std::span<const ClaimEvidenceRelationView> relations, std::span<const std::string> keys) {
  for (const auto& relation : relations) {
    if (relation.relation != ClaimRelation::support || base::is_blank(relation.quote)) continue;
    // One shared key is enough here, whereas detection needs the whole evidence list inside one
    // recording.
    if (std::any_of(relation.evidence.begin(), relation.evidence.end(),
                    [&](const std::string& key) { return listed(keys, key); }))
      return relation;
  }
  return std::nullopt;
}

}  // namespace corvalune::discover
