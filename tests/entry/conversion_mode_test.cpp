// The conversion mode through the real corvalune binary: the exit status is its only answer, the named
// output file is written only on success, and nothing at all appears on standard output or error. Each
// run starts the whole program, so the finer rules (every extension form, white space, UTF-8) are
// checked through the library functions in conversion_test.cpp.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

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

// One page whose content stream inflates to `inflated` bytes of text operators, written in a few
// megabytes: one fully flushed deflate block of a repeating stretch, repeated, with the checksum of the
// whole. Each flush resets the compressor, so the block is the same every time.
std::string make_pdf_bomb(std::uint64_t inflated) {
  std::string stretch;
  while (stretch.size() < 7 * 1024 * 1024) stretch += "(x) Tj ";
  const std::uint64_t repeats = inflated / stretch.size();
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  std::string out(stretch.size(), '\0');
  auto run = [&](const std::string& in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(&zs, flush), Z_STREAM_ERROR);
    return out.substr(0, out.size() - zs.avail_out);
  };
  const std::string prefix = "BT /F1 6 Tf\n";
  const std::string first = run(prefix, Z_FULL_FLUSH);  // with the two-byte header
  const std::string block = run(stretch, Z_FULL_FLUSH);
  std::string finish = run(std::string(), Z_FINISH);
  deflateEnd(&zs);
  const auto adler_of = [](const std::string& text) {
    return adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()),
                   static_cast<uInt>(text.size()));
  };
  uLong checksum = adler_of(prefix);
  const uLong one = adler_of(stretch);
  for (std::uint64_t i = 0; i < repeats; ++i) {
    checksum = adler32_combine(checksum, one, static_cast<z_off_t>(stretch.size()));
  }
  finish.resize(finish.size() - 4);
  for (int shift = 24; shift >= 0; shift -= 8) finish += static_cast<char>((checksum >> shift) & 0xFF);
  std::string stream = first;
  for (std::uint64_t i = 0; i < repeats; ++i) stream += block;
  stream += finish;

  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
      "/Contents 5 0 R >>",
      fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n", stream.size())};
  for (std::size_t index = 0; index < objects.size(); ++index) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}", index + 1, objects[index]);
    pdf += index + 1 == objects.size() ? stream + "\nendstream\nendobj\n" : "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const auto offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

struct ConversionCase {
  const char* name;
  std::function<void(const TempDir&)> prepare;  // makes the input files
  std::vector<std::string> args;                // after the program
  int status;
  std::string expected_output;  // content of out.md afterwards, "" when there may be none
};

TEST(ConversionMode, ThroughTheBinary) {
  const std::string big_text(kTextLimit, 'a');
  const std::vector<ConversionCase> cases = {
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
      // A few megabytes on disk that inflate to 3 GB of text operators: the conversion's memory and time
      // budget ends it as an ordinary failure.
      {"PDF bomb",
       [](const TempDir& d) {
         const std::string bomb = make_pdf_bomb(3ull * 1024 * 1024 * 1024);
         EXPECT_LT(bomb.size(), 8u * 1024 * 1024);
         write_file(d / "bomb.pdf", bomb);
       },
       {kFlag, "bomb.pdf", "out.md"},
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    std::vector<std::string> argv = {corvalune_binary().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The processor budget is shortened so the bomb ends in seconds (by whichever budget it reaches first).
    const Finished run =
        run_program(argv, dir.path(), ChildEnvironment().set("CORVALUNE_CONVERSION_CPU_SECONDS", "4"));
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

// A document that takes long is ended by the mode's own wall-clock deadline, whoever waits for it: the
// bomb above with the full processor budget but one second of wall time ends with the timed-out status.
TEST(ConversionMode, AWallClockDeadlineEndsAConversionThatTakesLong) {
  TempDir dir;
  write_file(dir / "bomb.pdf", make_pdf_bomb(3ull * 1024 * 1024 * 1024));
  const Finished run = run_program({corvalune_binary().string(), kFlag, "bomb.pdf", "out.md"}, dir.path(),
                                   ChildEnvironment().set("CORVALUNE_CONVERSION_WALL_SECONDS", "1"));
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.md"));
}

// A start that is slow on a busy machine (a sanitizer build loading its libraries) is not counted against
// the conversion's processor budget: a process that has used two seconds before it becomes corvalune
// (exec keeps the count) converts a text file with a budget of one second.
TEST(ConversionMode, TheProcessorBudgetStartsAfterTheStart) {
  TempDir dir;
  write_file(dir / "notes.txt", "Agenda\n");
  const std::string program = corvalune_binary().string();
  std::vector<std::string> args = {program, kFlag, "notes.txt", "out.md"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto entries = ChildEnvironment().set("CORVALUNE_CONVERSION_CPU_SECONDS", "1").entries();
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(90);
    timespec used{};
    do {
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    } while (used.tv_sec < 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / "out.md"), "Agenda\n");
}

}  // namespace
}  // namespace corvalune::testing
