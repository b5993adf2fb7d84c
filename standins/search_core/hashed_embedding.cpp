#include "hashed_embedding.h"

#include <cmath>

namespace corvalune::search_standin {
namespace {

// SplitMix64's finaliser: spreads neighbouring ids over unrelated components and signs.
std::uint64_t mix(std::uint64_t value) {
  value += 0x9e3779b97f4a7c15ull;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
  return value ^ (value >> 31);
}

}  // namespace

std::vector<float> hashed_embedding(std::span<const std::uint64_t> token_ids) {
  std::vector<double> sums(kEmbeddingDimension, 0.0);
  for (const std::uint64_t id : token_ids) {
    if (id < kFirstTermId) continue;
    const std::uint64_t hash = mix(id);
    sums[hash % kEmbeddingDimension] += (hash >> 63) != 0 ? -1.0 : 1.0;
  }
  double norm = 0;
  for (const double sum : sums) norm += sum * sum;
  std::vector<float> vector(kEmbeddingDimension, 0.0f);
  if (norm == 0) {
    // No content (or contributions that cancelled out): a fixed unit vector keeps the result normalised.
    vector[0] = 1.0f;
    return vector;
  }
  const double scale = 1.0 / std::sqrt(norm);
  for (std::size_t i = 0; i < kEmbeddingDimension; ++i) vector[i] = static_cast<float>(sums[i] * scale);
  return vector;
}

}  // namespace corvalune::search_standin
