// The conversion mode through the real corvalune binary: the exit status is its only answer, the named
// output file is written only on success, and nothing at all appears on standard output or error. Each
// run starts the whole program, so the finer rules (every extension form, white space, UTF-8) are
// checked through the library functions in conversion_test.cpp.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "entry/entry_support.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

constexpr const char* kFlag = "--corvalune-convert-document";
constexpr std::size_t kTextLimit = 524'288;
constexpr off_t kInputLimit = 20'971'520;

std::vector<std::string> many_pages_of_text() {
  std::vector<std::string> lines;
  for (int line = 0; line < 60; ++line) lines.push_back(std::string(90, 'w') + " " + std::to_string(line));
  return lines;
}

struct Case {
  const char* name;
  std::function<void(const TempDir&)> prepare;  // makes the input files
  std::vector<std::string> args;                // after the program
  int status;
  std::string expected_output;  // content of out.md afterwards, "" when there may be none
};

TEST(ConversionMode, ThroughTheBinary) {
  const std::string big_text(kTextLimit, 'a');
  const std::vector<Case> cases = {
      {"converts text",
       [](const TempDir& d) { write_file(d / "notes.txt", "Agenda\n"); },
       {kFlag, "notes.txt", "out.md"},
       0,
       "Agenda\n"},
      {"upper-case extension is text",
       [](const TempDir& d) { write_file(d / "NOTES.TXT", " Plan \n"); },
       {kFlag, "NOTES.TXT", "out.md"},
       0,
       " Plan \n"},
      {"text at the limit",
       [&](const TempDir& d) { write_file(d / "big.md", big_text); },
       {kFlag, "big.md", "out.md"},
       0,
       big_text},
      {"text one byte over",
       [&](const TempDir& d) { write_file(d / "big.md", big_text + "a"); },
       {kFlag, "big.md", "out.md"},
       1,
       ""},
      {"single path",
       [](const TempDir& d) { write_file(d / "notes.txt", "Agenda\n"); },
       {kFlag, "notes.txt"},
       1,
       ""},
      {"three paths",
       [](const TempDir& d) { write_file(d / "notes.txt", "Agenda\n"); },
       {kFlag, "notes.txt", "out.md", "extra"},
       1,
       ""},
      {"existing output is left unchanged",
       [](const TempDir& d) {
         write_file(d / "notes.txt", "Agenda\n");
         write_file(d / "out.md", "earlier summary");
       },
       {kFlag, "notes.txt", "out.md"},
       1,
       "earlier summary"},
      {"no extension",
       [](const TempDir& d) { write_file(d / "notes", "Agenda\n"); },
       {kFlag, "notes", "out.md"},
       1,
       ""},
      {"directory as input",
       [](const TempDir& d) { std::filesystem::create_directory(d / "folder.txt"); },
       {kFlag, "folder.txt", "out.md"},
       1,
       ""},
      {"input over 20 MiB",
       [](const TempDir& d) {
         const int fd = ::open((d / "huge.txt").c_str(), O_CREAT | O_WRONLY, 0600);
         EXPECT_EQ(::ftruncate(fd, kInputLimit + 1), 0);
         ::close(fd);
       },
       {kFlag, "huge.txt", "out.md"},
       1,
       ""},
      {"broken PDF",
       [](const TempDir& d) { write_file(d / "broken.pdf", "%PDF-1.7\n1 0 obj << /Type"); },
       {kFlag, "broken.pdf", "out.md"},
       1,
       ""},
      {"PDF text over 512 KiB",
       [](const TempDir& d) {
         write_file(d / "long.pdf",
                    make_pdf(std::vector<std::vector<std::string>>(110, many_pages_of_text())));
       },
       {kFlag, "long.pdf", "out.md"},
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    std::vector<std::string> argv = {corvalune_binary().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished run = run_program(argv, dir.path());
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    if (c.expected_output.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir / "out.md"));
    } else {
      EXPECT_TRUE(read_file(dir / "out.md") == c.expected_output);  // no diff of 512 KiB on failure
    }
  }
}

}  // namespace
}  // namespace corvalune::testing
