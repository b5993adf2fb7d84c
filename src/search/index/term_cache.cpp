/*
 * Keeps terms within a byte budget: a lookup moves its entry to the front of a list, and an
 * insertion evicts from the back.
 */
#include "search/index/term_cache.h"

namespace corvalune::search::index {
namespace {

// What one held text costs beyond its bytes: the list node, the map slot and the two strings.
constexpr std::size_t kEntryOverhead = 128;

}  // namespace

const std::string* TermCache::find(std::string_view text) {
  const auto found = by_text_.find(text);
  if (found == by_text_.end()) return nullptr;
  // Splicing relinks the node in place, so the iterator and key held by the map stay valid.
  entries_.splice(entries_.begin(), entries_, found->second);
  return &found->second->terms;
}

void TermCache::insert(std::string_view text, std::string terms) {
  // A 100-byte text with 60 bytes of terms costs 288.
  const std::size_t cost = text.size() + terms.size() + kEntryOverhead;
  if (cost > budget_) return;
  if (const auto held = by_text_.find(text); held != by_text_.end()) {
    bytes_ -= held->second->bytes;
    entries_.erase(held->second);
    by_text_.erase(held);
  }
  while (!entries_.empty() && bytes_ + cost > budget_) {
    const Entry& oldest = entries_.back();
    // The map key views the entry's own text, so the slot goes before the node is freed.
    by_text_.erase(std::string_view(oldest.text));
    bytes_ -= oldest.bytes;
    entries_.pop_back();
  }
  entries_.push_front(Entry{std::string(text), std::move(terms), cost});
  by_text_.emplace(std::string_view(entries_.front().text), entries_.begin());
  bytes_ += cost;
}

}  // namespace corvalune::search::index
