#pragma once
// Digests that key stored vectors to the exact embedding model and tokenization in use: any change of the
// embedding identity changes every digest, so no stale vector is ever reused.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"

namespace corvalune::search::index {

using Digest = base::Sha256Digest;

// Feeds the byte length as 8 little-endian bytes, then the bytes.
void hash_with_length(base::Sha256& state, std::string_view bytes);

// SHA-256 of the length-prefixed embedding identity and the length-prefixed text.
Digest text_digest(std::string_view text);

// Which texts need new vectors: the digest of every text in order, each text not already stored embedded
// once (in order of first appearance), and where each digest's text sits in `to_embed`.
struct EmbeddingPlan {
  std::vector<Digest> digests;
  std::vector<std::string> to_embed;
  std::map<Digest, std::size_t> positions;
  std::map<Digest, std::vector<float>> stored;
};
EmbeddingPlan embedding_plan(const std::vector<std::string>& texts, std::map<Digest, std::vector<float>> stored);

}  // namespace corvalune::search::index
