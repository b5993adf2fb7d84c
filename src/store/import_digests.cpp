/*
 * Finds stored digests by prefix with a LIKE pattern whose only wildcard is its final "%".
 */
#include "store/import_digests.h"

#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::store {

Result<std::vector<std::string>> import_digests_with_prefix(StoreHandle& store, std::string_view prefix) {
  auto db = TRY(store.connection());
  auto query = TRY(db->prepare("SELECT import_digest FROM sessions WHERE import_digest LIKE ?1 ESCAPE '\\'"));
  std::string pattern;
  for (char c : prefix) {
    // The escape character is itself escaped: prefix "a_1" gives "a\_1%"; an empty one gives "%".
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  TRY(query.bind(1, pattern));
  return column_text_rows(query);
}

}  // namespace corvalune::store
