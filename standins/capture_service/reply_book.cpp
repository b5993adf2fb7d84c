/*
 * Turns a JSON reply book into checked values and answers model and embedding requests from them.
 * load_reply_book reads a file, parse_reply_book checks it, and merge_includes folds in the books
 * it names, recursively; the first fault ends the load with a message. Afterwards choose_reply
 * picks a scripted answer and vector_for an embedding. Use counts are held by the caller and keyed
 * by the address of a reply, so the replies must stay where they are once answering has begun.
 */
#include "reply_book.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "text_file.h"

namespace corvalune::capture_standin {
namespace {

using Json = nlohmann::json;

// The limit is also written out in parse_embed's error text; change both together.
constexpr std::size_t kLargestDimensions = 65536;
// Counts the books open at one time, the outermost included: a chain of eight files loads, a ninth
// is refused.
constexpr std::size_t kDeepestInclude = 8;

// Refusing unknown members turns a misspelt name into an error instead of a setting that silently
// has no effect. The name is cut to 64 bytes to keep the message short.
Result<void> only_members(const Json& object, std::string_view where,
                          std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return fail(uncoded, fmt::format("{} must be a JSON object", where));
  for (const auto& [name, value] : object.items()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return fail(uncoded, fmt::format("{}: unknown member \"{}\"", where, name.substr(0, 64)));
    }
  }
  return ok();
}

// An absent member gives an empty optional, but a null is an error, since it is present and not a
// string.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view where,
                                                   const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::optional<std::string>();
  if (!it->is_string()) return fail(uncoded, fmt::format("{}.{} must be a string", where, name));
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> optional_bool(const Json& object, std::string_view where, const char* name, bool fallback) {
  auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) return fail(uncoded, fmt::format("{}.{} must be true or false", where, name));
  return it->get<bool>();
}

Result<std::chrono::milliseconds> optional_delay(const Json& object, std::string_view where) {
  auto it = object.find("after_ms");
  if (it == object.end()) return std::chrono::milliseconds(0);
  // Negative numbers and fractions are not unsigned in the parsed JSON, so -1 and 5.0 both fail
  // here.
  if (!it->is_number_unsigned())
    return fail(uncoded, fmt::format("{}.after_ms must be a non-negative integer", where));
  // The cap of 2^40 ms, almost 35 years, leaves room for conversion: in nanoseconds it is about
  // 1.1e18, within a signed 64-bit count.
  return std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1ull << 40));
}

// "user_contains": one text, or a non-empty list of texts that must all occur.
Result<std::vector<std::string>> user_texts(const Json& object, std::string_view where) {
  auto it = object.find("user_contains");
  if (it == object.end()) return std::vector<std::string>();
  if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
  const auto error = fmt::format("{}.user_contains must be a string or a non-empty array of strings", where);
  // An empty list would behave just like an absent member and match any user text, so it is
  // refused.
  if (!it->is_array() || it->empty()) return fail(uncoded, error);
  std::vector<std::string> texts;
  for (const auto& text : *it) {
    if (!text.is_string()) return fail(uncoded, error);
    texts.push_back(text.get<std::string>());
  }
  return texts;
}

Result<LlmReply> parse_reply(const Json& value, const std::string& where) {
  TRY(only_members(value, where,
                   {"consumer", "system_prefix", "system_contains", "user_contains", "text", "deltas",
                    "error", "retryable", "hang", "after_ms", "times", "comment"}));
  LlmReply reply;
  reply.consumer = TRY(optional_string(value, where, "consumer"));
  reply.system_prefix = TRY(optional_string(value, where, "system_prefix"));
  reply.system_contains = TRY(optional_string(value, where, "system_contains"));
  reply.user_contains = TRY(user_texts(value, where));
  reply.text = TRY(optional_string(value, where, "text"));
  reply.error = TRY(optional_string(value, where, "error"));
  reply.retryable = TRY(optional_bool(value, where, "retryable", false));
  reply.hang = TRY(optional_bool(value, where, "hang", false));
  reply.after = TRY(optional_delay(value, where));
  // Without this member the reply has no limit. Zero is refused because such a reply could never
  // be chosen.
  if (auto it = value.find("times"); it != value.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0)
      return fail(uncoded, fmt::format("{}.times must be a positive integer", where));
    reply.times = it->get<std::uint64_t>();
  }
  if (auto it = value.find("deltas"); it != value.end()) {
    if (!it->is_array()) return fail(uncoded, fmt::format("{}.deltas must be an array of strings", where));
    for (const auto& delta : *it) {
      if (!delta.is_string()) return fail(uncoded, fmt::format("{}.deltas must be an array of strings", where));
      reply.deltas.push_back(delta.get<std::string>());
    }
  }
  // An empty text counts as an answer, because has_value looks at presence; "hang": false does not
  // count. So {"text": ""} passes, while {"hang": false} alone adds up to 0 and fails.
  const int answers = static_cast<int>(reply.text.has_value()) + static_cast<int>(reply.error.has_value()) +
                      static_cast<int>(reply.hang);
  if (answers != 1) return fail(uncoded, fmt::format("{} needs exactly one of text, error and hang", where));
  if (!reply.deltas.empty() && !reply.text) return fail(uncoded, fmt::format("{}: deltas need a text", where));
  if (!reply.deltas.empty()) {
    std::string joined;
    for (const auto& delta : reply.deltas) joined += delta;
    // The pieces must give exactly the final text: "Hel" and "lo" fit "Hello", but "Hel" and " lo"
    // do not.
    if (joined != *reply.text) return fail(uncoded, fmt::format("{}: the deltas must add up to the text", where));
  }
  return reply;
}

Result<LlmBook> parse_llm(const Json& value) {
  TRY(only_members(value, "llm", {"available", "download_required", "text", "load_ms", "replies", "comment"}));
  LlmBook book;
  book.download_required = TRY(optional_bool(value, "llm", "download_required", false));
  // Read after download_required, whose opposite is the default. An empty object gives an
  // available model, and {"download_required": true} alone gives an unavailable one. Both false is
  // accepted; both true is refused below.
  book.available = TRY(optional_bool(value, "llm", "available", !book.download_required));
  if (book.available && book.download_required)
    return fail(uncoded, "llm: a model cannot be available and need a download");
  book.status_text = TRY(optional_string(value, "llm", "text"));
  if (auto it = value.find("load_ms"); it != value.end()) {
    if (!it->is_number_unsigned()) return fail(uncoded, "llm.load_ms must be a non-negative integer");
    book.load_time = std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1ull << 40));
  }
  if (auto it = value.find("replies"); it != value.end()) {
    if (!it->is_array()) return fail(uncoded, "llm.replies must be an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      // The index goes into the place name, so a fault reads like "llm.replies[2].text must be a
      // string".
      book.replies.push_back(TRY(parse_reply((*it)[i], fmt::format("llm.replies[{}]", i))));
    }
  }
  return book;
}

Result<std::vector<std::uint64_t>> token_ids(const Json& value, std::string_view where) {
  if (!value.is_array()) return fail(uncoded, fmt::format("{} must be an array of token ids", where));
  std::vector<std::uint64_t> ids;
  for (const auto& id : value) {
    if (!id.is_number_unsigned()) return fail(uncoded, fmt::format("{} must be an array of token ids", where));
    ids.push_back(id.get<std::uint64_t>());
  }
  return ids;
}

Result<EmbedBook> parse_embed(const Json& value) {
  TRY(only_members(value, "embed", {"dimensions", "vectors", "error", "after_ms", "comment"}));
  EmbedBook book;
  // Must come before the vectors, whose lengths are checked against this value. Without the
  // member, the default of EmbedBook applies.
  if (auto it = value.find("dimensions"); it != value.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
        it->get<std::uint64_t>() > kLargestDimensions) {
      return fail(uncoded, "embed.dimensions must be a whole number from 1 to 65536");
    }
    book.dimensions = it->get<std::size_t>();
  }
  book.error = TRY(optional_string(value, "embed", "error"));
  book.after = TRY(optional_delay(value, "embed"));
  if (auto it = value.find("vectors"); it != value.end()) {
    if (!it->is_array()) return fail(uncoded, "embed.vectors must be an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const std::string where = fmt::format("embed.vectors[{}]", i);
      const Json& entry = (*it)[i];
      TRY(only_members(entry, where, {"token_ids", "vector", "comment"}));
      if (!entry.contains("token_ids") || !entry.contains("vector")) {
        return fail(uncoded, fmt::format("{} needs token_ids and vector", where));
      }
      EmbedBook::Fixed fixed;
      // An empty id list is allowed and answers a request without tokens.
      fixed.token_ids = TRY(token_ids(entry.at("token_ids"), where + ".token_ids"));
      const Json& vector = entry.at("vector");
      if (!vector.is_array() || vector.size() != book.dimensions) {
        return fail(uncoded, fmt::format("{}.vector must be an array of {} numbers", where, book.dimensions));
      }
      for (const auto& component : vector) {
        if (!component.is_number()) {
          return fail(uncoded, fmt::format("{}.vector must be an array of {} numbers", where, book.dimensions));
        }
        fixed.vector.push_back(component.get<float>());
      }
      book.vectors.push_back(std::move(fixed));
    }
  }
  return book;
}

// Shifting the bits out lowest byte first gives the same bytes on any host: 1.0 has the bits
// 0x3F800000 and becomes 00 00 80 3F.
void append_le(std::vector<unsigned char>& bytes, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<unsigned char>((bits >> shift) & 0xFF));
}

}  // namespace

// An absent condition always passes, so a reply without conditions matches every request and hides
// the ones after it.
bool LlmReply::matches(std::string_view wanted_consumer, std::string_view system,
                       std::string_view user) const {
  if (consumer && *consumer != wanted_consumer) return false;
  if (system_prefix && !system.starts_with(*system_prefix)) return false;
  if (system_contains && system.find(*system_contains) == std::string_view::npos) return false;
  return std::ranges::all_of(user_contains,
                             [&](const std::string& wanted) { return user.find(wanted) != std::string_view::npos; });
}

const LlmReply* choose_reply(const LlmBook& book, ReplyUses& uses, std::string_view consumer,
                             std::string_view system, std::string_view user) {
  for (const auto& reply : book.replies) {
    // A used-up reply is skipped, not treated as a failure, so later ones get their turn. With a
    // reply of times 1 before an unlimited one that also matches, the first request gets the
    // former and the second the latter. The count starts at zero when the map first sees the
    // address.
    if (reply.times && uses[&reply] >= *reply.times) continue;
    if (reply.matches(consumer, system, user)) {
      ++uses[&reply];
      // Points into the book, so it is valid only while the book's replies are unchanged.
      return &reply;
    }
  }
  return nullptr;
}

std::vector<float> EmbedBook::vector_for(std::span<const std::uint64_t> ids) const {
  for (const auto& fixed : vectors) {
    // The order of the ids matters: an entry for 1, 2 does not answer 2, 1. The first equal entry
    // wins, and its vector is returned as written, without scaling to length 1.
    if (std::ranges::equal(fixed.token_ids, ids)) return fixed.vector;
  }
  return deterministic_vector(ids, dimensions);
}

Result<ReplyBook> parse_reply_book(std::string_view text) {
  const Json value = TRY(corvalune::base::json::parse(text));
  TRY(only_members(value, "the reply book", {"llm", "embed", "include", "comment"}));
  ReplyBook book;
  // A member that is present but null still goes to its parser, which refuses it as not an object.
  if (auto it = value.find("llm"); it != value.end()) book.llm = TRY(parse_llm(*it));
  if (auto it = value.find("embed"); it != value.end()) book.embed = TRY(parse_embed(*it));
  if (auto it = value.find("include"); it != value.end()) {
    if (!it->is_array()) return fail(uncoded, "include must be an array of file names");
    for (const auto& name : *it) {
      // An empty name would resolve to the book's folder instead of a file.
      if (!name.is_string() || name.get<std::string>().empty())
        return fail(uncoded, "include must be an array of file names");
      book.includes.push_back(name.get<std::string>());
    }
  }
  return book;
}

namespace {

// Books are merged depth first: a book's own replies answer before those of the books it includes, in
// the order it names them. The including book's model settings and embeddings win; an included book's
// embeddings are used only when no book before it had any.
Result<void> merge_includes(ReplyBook& book, const std::filesystem::path& path,
                            std::vector<std::filesystem::path>& open) {
  // Taken out of the book first, so a merged book has no includes left to follow.
  const auto includes = std::move(book.includes);
  book.includes.clear();
  for (const auto& name : includes) {
    // Names are relative to the folder of the book that holds them. Normalizing makes
    // "sub/../a.json" equal to "a.json" for the search below.
    const std::filesystem::path included = (path.parent_path() / name).lexically_normal();
    // Only the chain of open books is searched, so two branches may include the same file; its
    // replies are then added twice, each copy with its own use count. A loop that the path
    // comparison does not see, for instance through links, ends at the depth limit.
    if (std::find(open.begin(), open.end(), included) != open.end())
      return fail(uncoded, fmt::format("{} includes itself through \"{}\"", path.string(), name));
    if (open.size() >= kDeepestInclude) return fail(uncoded, fmt::format("{}: includes nest too deep", path.string()));
    const std::string text = TRY(read_text_file(included));
    auto inner = parse_reply_book(text);
    if (!inner) return fail(uncoded, fmt::format("{}: {}", included.string(), inner.error().text()));
    open.push_back(included);
    // Runs before the inner book is added, so its own includes are already in place behind its
    // replies. If A includes B and C, and B includes D, the order is A, B, D, C.
    TRY(merge_includes(*inner, included, open));
    open.pop_back();
    if (inner->llm) {
      if (!book.llm) {
        // The first included book with a model section also supplies the model settings; later
        // ones add only their replies.
        book.llm = std::move(inner->llm);
      } else {
        for (auto& reply : inner->llm->replies) book.llm->replies.push_back(std::move(reply));
      }
    }
    if (!book.embed && inner->embed) book.embed = std::move(inner->embed);
  }
  return ok();
}

}  // namespace

Result<ReplyBook> load_reply_book(const std::filesystem::path& path) {
  const std::string text = TRY(read_text_file(path));
  auto book = parse_reply_book(text);
  if (!book) return fail(uncoded, fmt::format("{}: {}", path.string(), book.error().text()));
  // The outermost book counts as open from the start, so an include that leads back to it is
  // caught.
  std::vector<std::filesystem::path> open{path.lexically_normal()};
  TRY(merge_includes(*book, path, open));
  return book;
}

std::vector<float> deterministic_vector(std::span<const std::uint64_t> ids, std::size_t dimensions) {
  // FNV-1a over the ids seeds a SplitMix64 stream; its values become components in [-1, 1].
  std::uint64_t state = 0xcbf29ce484222325ull;
  // Each id enters as eight bytes, lowest first. Without ids the start value is used as it is, so
  // an empty input still has a fixed vector.
  for (const std::uint64_t id : ids) {
    for (int shift = 0; shift < 64; shift += 8) {
      state ^= (id >> shift) & 0xFF;
      state *= 0x100000001b3ull;
    }
  }
  std::vector<float> vector(dimensions);
  double norm = 0;
  for (auto& component : vector) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t mixed = state;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
    mixed ^= mixed >> 31;
    // The shift leaves 53 bits, which a double holds exactly. Dividing by 2^52 gives a value from
    // 0 to just under 2, and subtracting 1 centres it: 2^52 itself becomes 0.
    component = static_cast<float>(static_cast<double>(mixed >> 11) / 4503599627370496.0 - 1.0);
    norm += static_cast<double>(component) * component;
  }
  // Guards the division when there are no components or all are zero. Otherwise the vector gets
  // length 1: 0.3 and 0.4 have the square sum 0.25, so the scale is 2 and they become 0.6 and 0.8.
  if (norm > 0) {
    const double scale = 1.0 / std::sqrt(norm);
    for (auto& component : vector) component = static_cast<float>(component * scale);
  }
  return vector;
}

// The vectors follow each other without counts or separators, so the reader must know the
// dimensions to split them. Two vectors of three components make 24 bytes, or 32 characters of
// base64.
std::string encode_vectors(const std::vector<std::vector<float>>& vectors) {
  std::vector<unsigned char> bytes;
  for (const auto& vector : vectors) {
    for (const float component : vector) append_le(bytes, component);
  }
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace corvalune::capture_standin
