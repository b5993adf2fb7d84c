// The history import as a person runs it: each input is the whole file they chose, merged into a real store
// by the one-pass import (the file attached to the store's connection, its rows copied by INSERT … SELECT
// through the checking SQL functions). Every merge is rolled back just before its commit, so each input
// meets the same store; the store then holds nothing of it, whatever the file held.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "fuzz/scratch_folder.h"
#include "history_transfer/history_file/history_import.h"
#include "store/store_handle.h"

namespace fuzz_history_import {

using namespace corvalune;

std::filesystem::path* input_file = nullptr;
store::StoreHandle* import_store = nullptr;

// The rows the store holds in the tables an import adds to.
std::int64_t imported_rows() {
  auto db = import_store->connection();
  if (!db) __builtin_trap();
  std::int64_t rows = 0;
  for (const char* table : {"sessions", "utterances", "session_labels", "summary_templates", "research_runs"}) {
    auto count = (*db)->prepare(std::string("SELECT count(*) FROM ") + table);
    if (!count || !count->step().value_or(false)) __builtin_trap();
    rows += count->column_int64(0);
  }
  return rows;
}

std::int64_t rows_at_start = 0;

}  // namespace fuzz_history_import

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  namespace f = fuzz_history_import;
  using namespace corvalune;
  const std::filesystem::path& made = fuzz::scratch_folder("import");
  f::input_file = new std::filesystem::path(made / "input.corvalune");
  // No search worker: the merge never reaches it, and a rolled-back import wakes nothing.
  auto store = store::StoreHandle::open(made / "data");
  if (!store) std::abort();
  f::import_store = store->release();
  f::rows_at_start = f::imported_rows();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = fuzz_history_import;
  using namespace corvalune;
  {
    std::ofstream out(*f::input_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  bool merged = false;
  const auto imported = store::transfer::import_history_file(
      *f::import_store, *f::input_file, [&](const store::transfer::HistoryFileImport&) -> store::transfer::Result<void> {
        merged = true;
        return store::transfer::transfer_failure(store::transfer::TransferFailure::import_failed);
      });
  // Refused before the merge or rolled back after it: never a success, and nothing of the file stays.
  if (imported || (merged && !imported.error().is(store::transfer::TransferFailure::import_failed)))
    __builtin_trap();
  if (f::imported_rows() != f::rows_at_start) __builtin_trap();
  return 0;
}
