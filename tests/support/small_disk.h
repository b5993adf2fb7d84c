#pragma once
// A disk that is really full: a folder becomes a small tmpfs of its own (in a mount namespace of a child
// process, so nothing of it reaches the machine), which a test fills to the last block and frees again.

#include <filesystem>
#include <functional>
#include <string>

namespace corvalune::testing {

// What a child found wrong, one line each, written to the pipe the parent reads.
class Findings {
 public:
  explicit Findings(int fd) : fd_(fd) {}
  void fail(const std::string& what);
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
};

// Runs `body` in a child process whose `folder` is a fresh tmpfs of `megabytes`; every finding of the
// child fails the test. Skipped where this user may not make a mount namespace.
void on_a_small_disk(const std::filesystem::path& folder, int megabytes, const std::function<void(Findings&)>& body);

// Takes every free block of the file system holding `folder` with the file `folder`/filler.
void fill(const std::filesystem::path& folder);

}  // namespace corvalune::testing
