/*
 * Hashes each text together with the embedding identity, then uses the digests to pick out the
 * texts that still need a vector.
 */
#include "search/index/text_digest.h"

#include <cstdint>

#include "search/core/descriptor.h"

namespace corvalune::search::index {

// The length prefix keeps field boundaries in the hash: "ab" then "c" differs from "a" then "bc".
void hash_with_length(base::Sha256& state, std::string_view bytes) {
  std::uint64_t length = bytes.size();
  char prefix[8];
  for (char& byte : prefix) {
    // Low byte first: a length of 300 gives 44, 1 and six zeros.
    byte = static_cast<char>(length & 0xff);
    length >>= 8;
  }
  state.update(std::string_view(prefix, sizeof prefix));
  state.update(bytes);
}

Digest text_digest(std::string_view text) {
  base::Sha256 state;
  hash_with_length(state, core::embedding_identity());
  hash_with_length(state, text);
  return state.finish();
}

EmbeddingPlan embedding_plan(const std::vector<std::string>& texts,
                             std::map<Digest, std::vector<float>> stored) {
  EmbeddingPlan plan;
  plan.stored = std::move(stored);
  plan.digests.reserve(texts.size());
  for (const std::string& text : texts) {
    const Digest digest = text_digest(text);
    plan.digests.push_back(digest);
    // For texts A, B, A with B stored, digests gets three entries and to_embed only A, at position
    // 0.
    if (plan.stored.contains(digest) || plan.positions.contains(digest)) continue;
    plan.positions.emplace(digest, plan.to_embed.size());
    plan.to_embed.push_back(text);
  }
  return plan;
}

}  // namespace corvalune::search::index
