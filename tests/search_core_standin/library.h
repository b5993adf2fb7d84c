/*
 * Loads a shared library at run time and gives tests typed access to the functions it exports. The
 * constructor resolves each name into a public function pointer and collects failures in a string
 * instead of throwing, so that string has to be checked before calling through a pointer. Text
 * goes in as pointer and length, and results come back in buffers the caller owns; the helper
 * methods convert both to standard containers. The pointers are usable only while the object
 * lives, because its destructor unloads the library, so index handles must be closed before that.
 */
#pragma once
// The built search-core stand-in, loaded the way the application loads it (dlopen with RTLD_LAZY |
// RTLD_LOCAL, every entry looked up by name) and typed with the application's own view of the interface,
// so a test that calls through it also checks that the two agree. Small helpers make the calls readable.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>

#include "search/core/binding.h"

namespace corvalune::testing {

namespace sc = corvalune::search::core;

// The texts of one chunk record.
struct ChunkTexts {
  // The fixture's chunk() fills this struct by position and all six fields are strings, so a
  // changed order would still compile and put texts into the wrong fields.
  std::string id;
  std::string text;
  std::string speakers;
  std::string title;
  std::string participants;
  std::string embedding_text;
};

// Owns its copy of the chunk id, whereas a hit record holds only a pointer and a length.
struct FoundHit {
  std::string chunk_id;
  float score = 0;
  // The query tests expect 0 for a lexical hit and 1 for a semantic one.
  std::int32_t kind = 0;
};

class SearchCoreLibrary {
 public:
  explicit SearchCoreLibrary(const char* path) : handle_(::dlopen(path, RTLD_LAZY | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      // Returning here leaves all entry pointers null and the loader's message as the error.
      load_error_ = ::dlerror();
      return;
    }
    bind("corvalune_search_api_version", api_version);
    bind("corvalune_search_open", open);
    bind("corvalune_search_sync_session", sync_session);
    bind("corvalune_search_query", query);
    bind("corvalune_search_lexical_scoped", lexical_scoped);
    bind("corvalune_search_semantic", semantic);
    bind("corvalune_search_analyze", analyze);
    bind("corvalune_search_highlight", highlight);
    bind("corvalune_search_embedding_dimension", embedding_dimension);
    bind("corvalune_search_embed_texts", embed_texts);
    bind("corvalune_search_document_count", document_count);
    bind("corvalune_search_term_count", term_count);
    bind("corvalune_search_term_count_spoken", term_count_spoken);
    bind("corvalune_search_mark_ready", mark_ready);
    bind("corvalune_search_close", close);
    bind("corvalune_search_last_error", last_error);
    bind("corvalune_search_sync_session_with_embeddings", sync_session_with_embeddings);
    bind("corvalune_search_query_with_vector", query_with_vector);
    bind("corvalune_search_semantic_with_vector", semantic_with_vector);
    bind("corvalune_search_token_ids", token_ids);
  }
  ~SearchCoreLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  // A copy would call dlclose a second time for a single dlopen.
  SearchCoreLibrary(const SearchCoreLibrary&) = delete;
  SearchCoreLibrary& operator=(const SearchCoreLibrary&) = delete;

  // Empty when every entry was found.
  const std::string& load_error() const { return load_error_; }

  std::string error() const {
    // The text is copied by its given length, so the result does not depend on a terminator or on
    // what later calls do to the library's message.
    const auto text = last_error();
    return text.data == nullptr ? std::string() : std::string(text.data, text.length);
  }

  // Opens `folder` with the model files of the build; null on failure.
  sc::IndexHandle open_index(const std::filesystem::path& folder, std::string_view descriptor,
                             const std::filesystem::path& model_dir, bool* fresh = nullptr) const {
    // Named strings keep the paths alive during the call; pointers into temporaries would dangle
    // before open reads them.
    const std::string dir = folder.string();
    const std::string model = model_dir.string();
    const std::string tokenizer = (model_dir / "tokenizer.model").string();
    std::int32_t created = 0;
    auto* index = open(dir.data(), dir.size(), descriptor.data(), descriptor.size(), model.data(),
                       model.size(), tokenizer.data(), tokenizer.size(), &created);
    if (fresh != nullptr) *fresh = created != 0;
    return index;
  }

  // The records point into `chunks` and copy no text, so the chunks must stay alive and unchanged
  // until the call that takes the records has returned.
  static std::vector<sc::ChunkRecord> records(const std::vector<ChunkTexts>& chunks) {
    const auto view = [](const std::string& text) { return sc::StringView{text.data(), text.size()}; };
    std::vector<sc::ChunkRecord> out;
    for (const auto& chunk : chunks) {
      out.push_back({view(chunk.id), view(chunk.text), view(chunk.speakers), view(chunk.title),
                     view(chunk.participants), view(chunk.embedding_text)});
    }
    return out;
  }

  std::int32_t sync(sc::IndexHandle index, std::string_view key,
                    const std::vector<ChunkTexts>& chunks) const {
    const auto views = records(chunks);
    return sync_session(index, key.data(), key.size(), views.empty() ? nullptr : views.data(), views.size());
  }

  // `floats` holds the vectors end to end in chunk order: at 768 per vector, three chunks need
  // 2304 floats.
  std::int32_t sync_vectors(sc::IndexHandle index, std::string_view key,
                            const std::vector<ChunkTexts>& chunks, const std::vector<float>& floats) const {
    const auto views = records(chunks);
    return sync_session_with_embeddings(index, key.data(), key.size(), views.empty() ? nullptr : views.data(),
                                        views.size(), floats.empty() ? nullptr : floats.data(),
                                        floats.size());
  }

  // Copies the hit records written by one query call (`call` gets the buffer and its capacity).
  template <class Call>
  static std::vector<FoundHit> collect(std::uint64_t capacity, Call&& call, std::int32_t* status = nullptr) {
    std::vector<sc::HitRecord> buffer(capacity);
    std::uint64_t count = 0;
    const std::int32_t result = call(capacity == 0 ? nullptr : buffer.data(), capacity, &count);
    if (status != nullptr) *status = result;
    std::vector<FoundHit> hits;
    // Stops at the smaller of the two numbers, so a count above the capacity cannot lead to
    // reading past the buffer.
    for (std::uint64_t i = 0; i < count && i < capacity; ++i) {
      // The id is copied at once because the record's pointer is only good until the next call
      // into the library.
      hits.push_back(
          {std::string(buffer[i].chunk_id, buffer[i].chunk_id_length), buffer[i].score, buffer[i].kind});
    }
    return hits;
  }

  std::vector<FoundHit> run_query(sc::IndexHandle index, std::string_view text,
                                  std::uint64_t capacity = 100) const {
    return collect(capacity, [&](sc::HitRecord* hits, std::uint64_t cap, std::uint64_t* count) {
      return query(index, text.data(), text.size(), hits, cap, count);
    });
  }

  sc::ApiVersionFn api_version = nullptr;
  sc::OpenFn open = nullptr;
  sc::SyncSessionFn sync_session = nullptr;
  sc::QueryFn query = nullptr;
  sc::LexicalScopedFn lexical_scoped = nullptr;
  sc::SemanticFn semantic = nullptr;
  sc::AnalyzeFn analyze = nullptr;
  sc::HighlightFn highlight = nullptr;
  sc::EmbeddingDimensionFn embedding_dimension = nullptr;
  sc::EmbedTextsFn embed_texts = nullptr;
  sc::DocumentCountFn document_count = nullptr;
  sc::TermCountFn term_count = nullptr;
  // Has the same type as `term_count`, so swapping the two names in the constructor would compile
  // and show up only in the counts.
  sc::TermCountFn term_count_spoken = nullptr;
  sc::MarkReadyFn mark_ready = nullptr;
  sc::CloseFn close = nullptr;
  sc::LastErrorFn last_error = nullptr;
  sc::SyncWithEmbeddingsFn sync_session_with_embeddings = nullptr;
  sc::QueryWithVectorFn query_with_vector = nullptr;
  sc::SemanticWithVectorFn semantic_with_vector = nullptr;
  sc::TokenIdsFn token_ids = nullptr;

 private:
  template <class Fn>
  void bind(const char* name, Fn& slot) {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) {
      // Appends, so a single run reports every missing entry and not just the first.
      load_error_ += std::string(name) + " is missing; ";
      return;
    }
    // The cast takes the type on trust from the slot; dlsym knows only the name and cannot check
    // the signature.
    slot = reinterpret_cast<Fn>(address);
  }

  void* handle_ = nullptr;
  std::string load_error_;
};

}  // namespace corvalune::testing
