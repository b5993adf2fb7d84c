#pragma once
// Running the real corvalune binary (and other programs) from the entry tests, and building the
// documents they convert.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/files.h"

namespace corvalune::testing {

// The environment of this test process with changes, for a child.
class ChildEnvironment {
 public:
  ChildEnvironment();
  ChildEnvironment& set(const std::string& name, const std::string& value);
  ChildEnvironment& unset(const std::string& name);
  std::vector<std::string> entries() const;

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
};

struct Finished {
  int exit_status = -1;  // -1 when the child ended by a signal
  std::string out;       // standard output
  std::string err;       // standard error
};

// The corvalune program of this build.
std::filesystem::path corvalune_binary();

// Runs `argv` (argv[0] looked up in PATH) in `folder` and waits for it to end; output is captured
// through files in `folder`.
Finished run_program(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                     const ChildEnvironment& environment = {});

// A child whose standard output the test reads line by line; killed and reaped when destroyed.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const ChildEnvironment& environment);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The next line of standard output, or none when the child closes it or `seconds` pass first.
  std::optional<std::string> read_line(int seconds);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// Whether `program` can be found in PATH.
bool program_exists(const std::string& program);

// A PDF with one page per element, each page showing its lines in Helvetica.
std::string make_pdf(const std::vector<std::vector<std::string>>& pages);
// A ZIP archive (deflate) with these entries, in order.
std::string make_zip(const std::vector<std::pair<std::string, std::string_view>>& entries);
// Rewrites the uncompressed size of every entry, in the directory and the local headers, to `size`.
void declare_uncompressed_size(std::string& zip, std::uint32_t size);

}  // namespace corvalune::testing
