/*
 * Turns a shared library file into a usable SearchCoreApi: it locates the file beside the
 * executable, loads it, resolves C functions by name into typed slots and opens one index. The
 * order in load_and_open matters, because required slots are checked for null before any of them
 * is called, and the version is compared before the index is opened. The SearchCoreApi object owns
 * both the library and the index handle throughout, so an early return cleans up through its
 * destructor. Failures come back as Result values carrying the linker's or the library's own text.
 */
#include "search/core/binding.h"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fmt/format.h>

#include "base/text.h"
#include "search/core/descriptor.h"

namespace corvalune::search::core {
namespace fs = std::filesystem;

// The members already hold their null defaults here, so the release() inside the assignment finds
// nothing to free.
SearchCoreApi::SearchCoreApi(SearchCoreApi&& other) noexcept {
  *this = std::move(other);
}

SearchCoreApi& SearchCoreApi::operator=(SearchCoreApi&& other) noexcept {
  // Without this check a self-move would close the live index and library.
  if (this == &other) return *this;
  // Must run before the slots are overwritten, since the old index has to be closed by the close
  // function of its own library.
  release();
  api_version = other.api_version;
  open = other.open;
  sync_session = other.sync_session;
  query = other.query;
  lexical_scoped = other.lexical_scoped;
  semantic = other.semantic;
  analyze = other.analyze;
  highlight = other.highlight;
  embedding_dimension = other.embedding_dimension;
  embed_texts = other.embed_texts;
  document_count = other.document_count;
  term_count = other.term_count;
  term_count_spoken = other.term_count_spoken;
  mark_ready = other.mark_ready;
  close = other.close;
  last_error = other.last_error;
  sync_session_with_embeddings = other.sync_session_with_embeddings;
  query_with_vector = other.query_with_vector;
  semantic_with_vector = other.semantic_with_vector;
  token_ids = other.token_ids;
  // Nulling the source's handles leaves its destructor nothing to close. Its function slots keep
  // their addresses, which become invalid once the new owner unloads the library, so a moved-from
  // object must not be called.
  library = std::exchange(other.library, nullptr);
  index = std::exchange(other.index, nullptr);
  fresh = other.fresh;
  return *this;
}

SearchCoreApi::~SearchCoreApi() {
  release();
}

// The index goes first because the code behind `close` lives in the library being unloaded. Both
// handles are nulled, so a second call does nothing.
void SearchCoreApi::release() {
  if (index != nullptr && close != nullptr) close(index);
  index = nullptr;
  if (library != nullptr) ::dlclose(library);
  library = nullptr;
}

std::string SearchCoreApi::error(std::string_view context) const {
  return native_error(context, last_error);
}

// Handles a null `last_error` as well as empty text, so it also works before that entry is bound.
// The library's bytes are copied into the returned string.
std::string native_error(std::string_view context, LastErrorFn last_error) {
  const StringView text = last_error != nullptr ? last_error() : StringView{};
  if (text.data == nullptr || text.length == 0) return fmt::format("{}: unknown native failure", context);
  return fmt::format("{}: {}", context, base::to_valid_utf8(std::string_view(text.data, text.length)));
}

// For /opt/app/bin/tool this tries /opt/app/bin, then /opt/app/Frameworks. An empty path yields no
// candidates, and the failure message then lists none.
Result<fs::path> find_library_for(const fs::path& executable) {
  std::vector<fs::path> candidates;
  const fs::path folder = executable.parent_path();
  if (!folder.empty()) {
    candidates.push_back(folder / kLibraryFileName);
    // The parent of "/" is "/" itself, and a relative folder such as "bin" has an empty parent;
    // both are skipped.
    if (const fs::path above = folder.parent_path(); !above.empty() && above != folder) {
      candidates.push_back(above / "Frameworks" / kLibraryFileName);
    }
  }
  std::string searched;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // With the error_code overload, a folder that cannot be examined counts as a miss instead of
    // throwing.
    if (fs::exists(candidate, error)) return candidate;
    if (!searched.empty()) searched += ", ";
    searched += candidate.string();
  }
  return fail(uncoded, "SearchCore library is missing; searched " + searched);
}

Result<fs::path> find_library() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return find_library_for(error ? fs::path() : self);
}

namespace {

// The system's text for the last dynamic-linker failure, if any.
std::optional<std::string> take_dl_error() {
  // Reading dlerror also clears it, and its buffer may be reused by later calls, hence the copy.
  const char* text = ::dlerror();
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// A null from dlsym is ambiguous: the name may be missing, or it may resolve to a null address.
// Clearing the old error first lets the second dlerror call tell them apart; only a missing name
// fails, while a null address is stored in the slot as success.
template <class Fn>
Result<void> bind(void* library, const char* symbol, Fn& slot) {
  (void)::dlerror();
  void* address = ::dlsym(library, symbol);
  if (address == nullptr) {
    if (auto error = take_dl_error())
      return fail(uncoded, fmt::format("load SearchCore symbol {}: {}", symbol, *error));
  }
  slot = reinterpret_cast<Fn>(address);
  return ok();
}

// The names are matched as text and the addresses are cast unchecked, so each slot's type must
// agree with the function the library exports under that name.
Result<void> bind_required(SearchCoreApi& api) {
  void* lib = api.library;
  TRY(bind(lib, "corvalune_search_api_version", api.api_version));
  TRY(bind(lib, "corvalune_search_open", api.open));
  TRY(bind(lib, "corvalune_search_sync_session", api.sync_session));
  TRY(bind(lib, "corvalune_search_query", api.query));
  TRY(bind(lib, "corvalune_search_lexical_scoped", api.lexical_scoped));
  TRY(bind(lib, "corvalune_search_semantic", api.semantic));
  TRY(bind(lib, "corvalune_search_analyze", api.analyze));
  TRY(bind(lib, "corvalune_search_highlight", api.highlight));
  TRY(bind(lib, "corvalune_search_embedding_dimension", api.embedding_dimension));
  TRY(bind(lib, "corvalune_search_embed_texts", api.embed_texts));
  TRY(bind(lib, "corvalune_search_document_count", api.document_count));
  TRY(bind(lib, "corvalune_search_term_count", api.term_count));
  TRY(bind(lib, "corvalune_search_term_count_spoken", api.term_count_spoken));
  TRY(bind(lib, "corvalune_search_mark_ready", api.mark_ready));
  TRY(bind(lib, "corvalune_search_close", api.close));
  TRY(bind(lib, "corvalune_search_last_error", api.last_error));
  return ok();
}

// No null check follows these, so callers must test a slot before use. A name that cannot be found
// still fails the load.
Result<void> bind_optional(SearchCoreApi& api) {
  void* lib = api.library;
  TRY(bind(lib, "corvalune_search_sync_session_with_embeddings", api.sync_session_with_embeddings));
  TRY(bind(lib, "corvalune_search_query_with_vector", api.query_with_vector));
  TRY(bind(lib, "corvalune_search_semantic_with_vector", api.semantic_with_vector));
  TRY(bind(lib, "corvalune_search_token_ids", api.token_ids));
  return ok();
}

// The C interface calls every entry of 1 to 16 unchecked; a library that resolved one to a null address
// cannot be used.
Result<void> require_entries(const SearchCoreApi& api) {
  const bool complete = api.api_version && api.open && api.sync_session && api.query && api.lexical_scoped &&
                        api.semantic && api.analyze && api.highlight && api.embedding_dimension &&
                        api.embed_texts && api.document_count && api.term_count && api.term_count_spoken &&
                        api.mark_ready && api.close && api.last_error;
  if (!complete) return fail(uncoded, "SearchCore library resolved a required entry to a null address");
  return ok();
}

// Linux paths are arbitrary bytes, while the C interface expects UTF-8.
Result<void> require_utf8(const fs::path& path) {
  if (!base::is_valid_utf8(path.native())) return fail(uncoded, "search path is not valid UTF-8: " + path.string());
  return ok();
}

}  // namespace

Result<SearchCoreApi> load_and_open(const fs::path& library, const ModelPaths& model,
                                    const fs::path& index_dir) {
  SearchCoreApi api;
  api.library = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (api.library == nullptr) {
    return fail(uncoded, fmt::format("load {}: {}", library.string(), take_dl_error().value_or("unknown error")));
  }
  // From here every early return drops `api`, which closes the library again.
  TRY(bind_required(api));
  // Has to precede the version check, which already calls through a slot.
  TRY(require_entries(api));
  // Only an exact match passes: with a host version of 14, both 13 and 15 are refused.
  if (const std::int32_t version = api.api_version(); version != kApiVersion) {
    return fail(uncoded, 
        fmt::format("SearchCore API version {} is incompatible with host version {}", version, kApiVersion));
  }
  TRY(bind_optional(api));
  TRY(require_utf8(index_dir));
  TRY(require_utf8(model.model_dir));
  TRY(require_utf8(model.tokenizer));

  // These references avoid copies; the strings outlive the open call, and the sizes passed are
  // byte counts.
  const std::string& index_path = index_dir.native();
  const std::string& model_path = model.model_dir.native();
  const std::string& tokenizer_path = model.tokenizer.native();
  const std::string_view descriptor = search::core::index_descriptor();
  std::int32_t fresh = 0;
  api.index =
      api.open(index_path.data(), index_path.size(), descriptor.data(), descriptor.size(), model_path.data(),
               model_path.size(), tokenizer_path.data(), tokenizer_path.size(), &fresh);
  // The error text is fetched while `api` still keeps the library loaded; its destructor runs
  // after the message is built.
  if (api.index == nullptr) return fail(uncoded, api.error("open transcript search index"));
  api.fresh = fresh != 0;
  return api;
}

}  // namespace corvalune::search::core
