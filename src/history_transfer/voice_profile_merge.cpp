/*
 * Checks the imported store first, then returns it as it stands or appends its unknown profiles to
 * a parsed copy of the local store. Both stores must agree on their identity members before any
 * profile is compared. Nothing is written here: the caller gets the text and the count.
 */
#include "history_transfer/voice_profile_merge.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "voice_profiles/voice_profile_paths.h"

namespace corvalune::history_transfer {
namespace {

using Json = nlohmann::json;

// An `id` that is not a string falls through to `name`: {"id": 7, "name": "desk"} has the key
// "desk". The key does not tell which member it came from, so an `id` and a `name` with equal text
// collide.
std::optional<std::string> profile_key(const Json& profile) {
  if (!profile.is_object()) return std::nullopt;
  for (const char* member : {"id", "name"}) {
    auto found = profile.find(member);
    if (found != profile.end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

std::set<std::string> voice_profile_keys(const Json& profiles) {
  std::set<std::string> keys;
  for (const auto& profile : profiles) {
    if (auto key = profile_key(profile)) keys.insert(std::move(*key));
  }
  return keys;
}

// The member of an object root, or none (also for a root that is not an object).
bool same_member(const Json& a, const Json& b, const char* name) {
  const Json* left = base::json::find_member(a, name);
  const Json* right = base::json::find_member(b, name);
  // Absent on both sides counts as equal, absent on one side as different.
  if (!left || !right) return left == right;
  return *left == *right;
}

}  // namespace

Result<VoiceProfileMerge> merge_voice_profile_store(const std::optional<std::string>& current,
                                                    std::span<const std::uint8_t> imported) {
  if (imported.size() > voice_profiles::kMaxStoreBytes) return fail(uncoded, "the voice profile store is too large");
  const std::string_view imported_text(reinterpret_cast<const char*>(imported.data()), imported.size());
  const Json incoming = TRY(base::json::parse(imported_text));
  const Json* incoming_profiles = base::json::find_member(incoming, "profiles");
  if (!incoming_profiles || !incoming_profiles->is_array())
    return fail(uncoded, "the voice profile store lists no profiles");

  // The import is taken whole here, so entries without a key or with a repeated one stay and are
  // counted.
  if (!current) return VoiceProfileMerge{base::json::to_compact_string(incoming), incoming_profiles->size()};

  Json local = TRY(base::json::parse(*current));
  if (!same_member(local, incoming, "version") || !same_member(local, incoming, "encoder")) {
    return fail(uncoded, "the voice profiles come from another identity encoder");
  }
  Json* local_profiles = local.is_object() && local.contains("profiles") ? &local["profiles"] : nullptr;
  if (!local_profiles || !local_profiles->is_array()) {
    return fail(uncoded, "this computer's voice profile store lists no profiles");
  }

  std::set<std::string> keys = voice_profile_keys(*local_profiles);
  std::uint64_t added = 0;
  for (const auto& profile : *incoming_profiles) {
    auto key = profile_key(profile);
    // Inserting also records the new key, so repeats inside the import are skipped too: local a
    // with import a, b, b adds one.
    if (!key || !keys.insert(*key).second) continue;
    local_profiles->push_back(profile);
    ++added;
  }
  return VoiceProfileMerge{base::json::to_compact_string(local), added};
}

}  // namespace corvalune::history_transfer
