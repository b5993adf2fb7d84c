#include "discover/answer/word_stems.h"

#include <memory>

#include <libstemmer.h>

namespace corvalune::discover {
namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }
};
using Stemmer = std::unique_ptr<sb_stemmer, StemmerDeleter>;

// A stemmer keeps its working buffer inside, so each thread has its own.
sb_stemmer* stemmer_for(StemLanguage language) {
  thread_local const Stemmer english(sb_stemmer_new("english", "UTF_8"));
  thread_local const Stemmer german(sb_stemmer_new("german", "UTF_8"));
  return (language == StemLanguage::german ? german : english).get();
}

}  // namespace

std::string word_stem(std::string_view word, StemLanguage language) {
  sb_stemmer* stemmer = stemmer_for(language);
  if (stemmer == nullptr || word.empty() || word.size() > 256) return std::string(word);
  const sb_symbol* stem = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                          static_cast<int>(word.size()));
  // Out of memory inside the stemmer: the word as written is still a stem of itself.
  if (stem == nullptr) return std::string(word);
  std::string out(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
  // Snowball's German stemmer keeps the "-t" of the third person and the participle ("macht", "gemacht"
  // beside "mache"): the checks read them as one verb.
  if (language == StemLanguage::german && out.size() >= 4 && out.back() == 't') out.pop_back();
  return out;
}

}  // namespace corvalune::discover
