// Plays the search-index probe child for the probe tests. CORVALUNE_PROBE_HELPER_RECORD names a file that
// receives one line per argument and whether standard input, output and error are /dev/null;
// CORVALUNE_PROBE_HELPER_MODE chooses the end: "exit:<status>", "kill" (SIGKILL to itself) or "hang".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_dev_null(int fd) {
  struct stat stream {};
  struct stat null_device {};
  return ::fstat(fd, &stream) == 0 && ::stat("/dev/null", &null_device) == 0 && S_ISCHR(stream.st_mode) &&
         stream.st_rdev == null_device.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = std::getenv("CORVALUNE_PROBE_HELPER_RECORD"); record && *record) {
    if (std::FILE* file = std::fopen(record, "w")) {
      for (int i = 1; i < argc; ++i) std::fprintf(file, "arg %s\n", argv[i]);
      const bool quiet =
          is_dev_null(STDIN_FILENO) && is_dev_null(STDOUT_FILENO) && is_dev_null(STDERR_FILENO);
      std::fprintf(file, "stdio %s\n", quiet ? "null" : "other");
      std::fclose(file);
    }
  }
  const char* chosen = std::getenv("CORVALUNE_PROBE_HELPER_MODE");
  const std::string mode = chosen ? chosen : "";
  if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
  if (mode == "kill") ::raise(SIGKILL);
  if (mode == "hang") {
    while (true) ::pause();
  }
  return 0;
}
