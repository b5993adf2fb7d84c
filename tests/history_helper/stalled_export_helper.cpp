// Starts a history export that cannot finish: this process holds the store's connection, so the export,
// on a thread of its own, waits for it once its partial file exists. The test kills this process there.
// A program of its own, started by exec, so that the thread begins in a process that has only the one
// thread (a fork of the multi-threaded test program may not start threads under ThreadSanitizer).
//
//   stalled_export_helper <data folder> <export path>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "history_transfer/history_export.h"
#include "store/store_handle.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data folder> <export path>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const std::filesystem::path target = argv[2];
  auto store = corvalune::store::StoreHandle::open(data);
  if (!store) return 3;
  auto held = (*store)->connection();
  if (!held) return 4;
  std::thread([&] { (void)corvalune::history_transfer::write_history_file(**store, target, {}); }).detach();
  for (;;) ::pause();
}
