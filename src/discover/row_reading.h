#pragma once
// Reading a saved run's rows: one query by run id, each row handed on, and every failure prefixed with
// what was being read (the prefixes are the readers' own texts).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/sqlite.h"

namespace corvalune::discover {

// What a failure says it was doing: preparing the query, running it, or reading a row.
struct RowPrefixes {
  std::string_view prepare, query, collect;
};

// Runs `sql` with the run id as its one parameter and hands every row to `row`; the first failure
// carries its prefix.
template <class RowFn>
Result<void> each_run_row(store::Connection& db, std::string_view sql, std::int64_t run_id, const RowPrefixes& p,
                          RowFn row) {
  auto prefixed = [](std::string_view prefix, const std::string& error) {
    return std::unexpected(std::string(prefix) + error);
  };
  auto statement = db.prepare(sql);
  if (!statement) return prefixed(p.prepare, statement.error());
  if (auto bound = statement->bind(1, run_id); !bound) return prefixed(p.query, bound.error());
  for (bool first = true;; first = false) {
    auto stepped = statement->step();
    if (!stepped) return prefixed(first ? p.query : p.collect, stepped.error());
    if (!*stepped) return {};
    if (auto read = row(*statement); !read) return prefixed(p.collect, read.error());
  }
}

}  // namespace corvalune::discover
