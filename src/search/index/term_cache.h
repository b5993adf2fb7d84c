#pragma once
// The analysed terms of the transcript rows the worker was last asked about. A search decides which rows
// of a chunk become passages by their terms, and the same rows come back search after search (a query
// refined while typing, the same words asked again, Discover's many questions), while the library's
// analysis is by far the dearest step of a search. The terms are a pure function of the text for one
// library, so a cached answer is always the library's own. Held in the library's form (each term ended
// by U+001F) and bounded by bytes; the least recently used texts go first.
//
// The same holds for the ranges the library marks in a shown passage for a query's terms, which a
// repeated search asks for again: a second cache keeps them, keyed by the terms and the text together.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvalune::search::index {

class TermCache {
 public:
  explicit TermCache(std::size_t byte_budget) : budget_(byte_budget) {}

  // The stored terms of `text`, now the most recently used; none when not held.
  const std::string* find(std::string_view text);
  // Keeps the terms of `text`, dropping the least recently used texts beyond the budget. A text larger
  // than the whole budget is not kept.
  void insert(std::string_view text, std::string terms);

  // Drops every held text.
  void clear() {
    by_text_.clear();
    entries_.clear();
    bytes_ = 0;
  }

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string text;
    std::string terms;
    std::size_t bytes = 0;
  };
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_text_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
};

// What a search's analysis may keep in memory: about ten thousand transcript rows of ordinary length.
inline constexpr std::size_t kTermCacheBytes = std::size_t{4} << 20;
// What highlighting may keep: the shown passages of the last few dozen searches.
inline constexpr std::size_t kHighlightCacheBytes = std::size_t{1} << 20;

}  // namespace corvalune::search::index
