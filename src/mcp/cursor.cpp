/*
 * Makes and checks the cursors that let a paged tool call go on where the last page ended.
 * page_start reads the data revision, fingerprints the request and, when the arguments carry a
 * cursor, has decode_cursor compare its contents with those values. encode_cursor writes the same
 * fields for the next page, so a field added on one side must be added on the other. Both sides
 * sign with the key held by the McpService, so a cursor only works with the key that made it.
 */
#include "mcp/cursor.h"

#include <array>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "mcp/service.h"
#include "mcp/texts.h"
#include "mcp/tool_support.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using wire::ApplicationError;
namespace codes = wire::codes;

// Half of the 32-byte HMAC-SHA256 is kept, which is 22 Base64 characters. Making and checking both
// use this length, so changing it refuses cursors already handed out.
constexpr std::size_t kSignatureBytes = 16;

std::unexpected<ApplicationError> cursor_error(std::string_view message) {
  return std::unexpected(ApplicationError::make(codes::kInvalidCursor, message));
}

// Covers the Base64 text, not the JSON inside it, so a cursor can be checked before anything in it
// is decoded.
std::string signature(const McpService& service, std::string_view payload) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  const auto& key = service.cursor_key();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), mac.data(), &size);
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), kSignatureBytes));
}

}  // namespace

ToolResult<std::string> data_revision(store::StoreHandle& store) {
  const auto failed = [] { return std::unexpected(ApplicationError::make(codes::kInternalError, texts::kReadRevision)); };
  auto db = store.connection();
  if (!db) return failed();
  auto row = (*db)->prepare("SELECT revision FROM mcp_data_revision WHERE singleton = 1");
  if (!row) return failed();
  auto stepped = row->step();
  // A missing row counts as a failure too, since there would be no revision to bind a cursor to.
  if (!stepped || !*stepped) return failed();
  auto revision = row->column_strict_int64(0);
  if (!revision) return failed();
  return std::to_string(*revision);
}

std::string request_fingerprint(std::string_view tool, const nlohmann::json& arguments) {
  nlohmann::json copy = arguments;
  // The cursor differs from page to page, so it is left out: {"limit":10} and
  // {"limit":10,"cursor":"x"} give the same fingerprint. The object check is needed because
  // erasing a key from another JSON type throws.
  if (copy.is_object()) copy.erase("cursor");
  base::Sha256 hash;
  hash.update(tool);
  // Separates the tool name from the arguments. The length is given because a view made from the
  // literal alone would end at the zero byte and be empty.
  hash.update(std::string_view("\0", 1));
  // With the replace handler, invalid UTF-8 in an argument is hashed as replacement characters
  // instead of making dump throw.
  hash.update(copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const base::Sha256Digest digest = hash.finish();
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string encode_cursor(const McpService& service, std::string_view kind, std::uint64_t offset,
                          std::string_view query, std::string_view revision, std::string_view client_revision) {
  nlohmann::ordered_json payload = {{"kind", kind},
                                    {"offset", offset},
                                    {"query", query},
                                    {"revision", revision},
                                    {"client_revision", client_revision}};
  const std::string encoded = base::base64url_encode(payload.dump());
  return encoded + "." + signature(service, encoded);
}

ToolResult<std::uint64_t> decode_cursor(const McpService& service, std::string_view cursor, std::string_view kind,
                                        std::string_view query, std::string_view revision,
                                        std::string_view client_revision) {
  // The dot is not in the URL-safe Base64 alphabet, so the first one ends the payload. A second
  // dot would land in the signature part and fail the comparison.
  const std::size_t dot = cursor.find('.');
  if (dot == std::string_view::npos) return cursor_error(texts::kInvalidCursor);
  const std::string_view payload_text = cursor.substr(0, dot);
  // Comes before decoding and parsing, so those steps only see text signed with this key.
  if (!base::equal_in_constant_time(signature(service, payload_text), cursor.substr(dot + 1))) {
    return cursor_error(texts::kInvalidCursor);
  }
  const auto bytes = base::base64url_decode(payload_text);
  if (!bytes) return cursor_error(texts::kInvalidCursor);
  const auto payload = base::json::parse(*bytes);
  if (!payload || !payload->is_object()) return cursor_error(texts::kInvalidCursor);
  // Points into payload, so the result is valid only while payload lives; null for a missing
  // member or one that is not a string.
  const auto text_member = [&](const char* name) -> const std::string* {
    const auto found = payload->find(name);
    return found != payload->end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  const auto offset = payload->find("offset");
  const std::string* stored_kind = text_member("kind");
  const std::string* stored_query = text_member("query");
  const std::string* stored_revision = text_member("revision");
  const std::string* stored_client = text_member("client_revision");
  // The offset must be a non-negative integer: -1, 1.5 and "20" are all refused.
  if (offset == payload->end() || !offset->is_number_unsigned() || !stored_kind || !stored_query ||
      !stored_revision || !stored_client) {
    return cursor_error(texts::kInvalidCursor);
  }
  // The signature already matched, so a difference here means a real cursor used in the wrong
  // place, such as one made at revision "41" when the data is now at "42".
  if (*stored_kind != kind || *stored_query != query || *stored_revision != revision ||
      *stored_client != client_revision) {
    return cursor_error(texts::kStaleCursor);
  }
  return offset->get<std::uint64_t>();
}

ToolResult<PageStart> page_start(store::StoreHandle& store, const McpService& service,
                                 const AuthorizedGrant& grant, std::string_view kind,
                                 const nlohmann::json& arguments) {
  PageStart start;
  auto revision = data_revision(store);
  if (!revision) return std::unexpected(revision.error());
  // Revision and fingerprint are filled in for a first page as well, because the cursor to the
  // next page needs them.
  start.revision = std::move(*revision);
  start.fingerprint = request_fingerprint(kind, arguments);
  if (const auto cursor = base::json::text_member(arguments, "cursor"); cursor && !base::is_blank(*cursor)) {
    auto decoded = decode_cursor(service, base::trim(*cursor), kind, start.fingerprint, start.revision,
                                 grant.client_revision);
    if (!decoded) return std::unexpected(decoded.error());
    start.offset = *decoded;
  }
  return start;
}

}  // namespace corvalune::mcp
