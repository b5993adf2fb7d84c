#pragma once
// Reading a saved run's rows: one query by run id, each row handed on, and every failure said with what
// was being read (the readers' own texts).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/with_context.h"
#include "store/sqlite.h"

namespace corvalune::discover {

// What a failure says it was doing: preparing the query, running it, or reading a row.
struct RowPrefixes {
  std::string_view prepare, query, collect;
};

// Runs `sql` with the run id as its one parameter and hands every row to `row`; the first failure
// carries its prefix.
template <class RowFn>
Result<void> each_run_row(store::Connection& db, std::string_view sql, std::int64_t run_id,
                          const RowPrefixes& p, RowFn row) {
  auto statement = db.prepare(sql);
  if (!statement) return base::fail_context(p.prepare, statement.error());
  if (auto bound = statement->bind(1, run_id); !bound) return base::fail_context(p.query, bound.error());
  for (bool first = true;; first = false) {
    auto stepped = statement->step();
    if (!stepped) return base::fail_context(first ? p.query : p.collect, stepped.error());
    if (!*stepped) return {};
    if (auto read = row(*statement); !read) return base::fail_context(p.collect, read.error());
  }
}

// A saved JSON list of texts; anything else (not JSON, not a list, an item not a text) reads as empty.
std::vector<std::string> string_list_or_empty(std::string_view text);

}  // namespace corvalune::discover
