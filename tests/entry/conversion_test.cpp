// The steps of the conversion mode through its library functions: the text limit of the writer, the
// extension rule, the input size limit at the byte, the checks on the text, and the exclusive output.

#include "document_conversion/conversion.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "document_conversion/bounded_text_writer.h"
#include "document_conversion/output_file.h"
#include "entry/entry_support.h"
#include "support/temp_dir.h"

namespace corvalune::document_conversion {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(BoundedTextWriter, FillsToTheLimitAndRefusesWholeWritesBeyondIt) {
  BoundedTextWriter writer;
  ASSERT_EQ(writer.write(std::string(BoundedTextWriter::kLimit - 2, 'a')), BoundedTextWriter::kLimit - 2);
  // A write that would pass the limit appends nothing, not even the part that would fit.
  const auto refused = writer.write("xyz");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Text limit reached");
  EXPECT_EQ(writer.text().size(), BoundedTextWriter::kLimit - 2);
  EXPECT_EQ(writer.write("xy"), 2u);
  EXPECT_EQ(writer.text().size(), BoundedTextWriter::kLimit);
  EXPECT_FALSE(writer.write("z"));
  EXPECT_EQ(writer.write(""), 0u);
  EXPECT_TRUE(writer.flush());
}

TEST(ConversionSteps, ExtensionOfTheFinalComponent) {
  const struct {
    const char* path;
    std::optional<std::string> extension;
  } cases[] = {
      {"notes", std::nullopt},
      {".pdf", std::nullopt},
      {"..", std::nullopt},
      {"folder/..", std::nullopt},
      {"a/b.c/notes", std::nullopt},
      {"report.PDF", "PDF"},
      {"archive.tar.gz", "gz"},
      {"..txt", "txt"},
      {"trailing.", ""},
      {"/abs/x.docx", "docx"},
      {"bad.\xff\xfe", std::nullopt},
      {"mixed.Md", "Md"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_of(c.path), c.extension) << c.path;
}

TEST(ConversionSteps, InputLimitIsTwentyMebibytesToTheByte) {
  TempDir dir;
  // Sparse files: the sizes are real, the disk use is not.
  const auto sized = [&](const char* name, off_t size) {
    const auto path = dir / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  const auto at_limit = read_input(sized("limit.txt", static_cast<off_t>(kMaxInputBytes)));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), kMaxInputBytes);
  EXPECT_FALSE(read_input(sized("over.txt", static_cast<off_t>(kMaxInputBytes) + 1)));
}

TEST(ConversionSteps, InputMustBeAnExistingRegularFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  // A FIFO would block an ordinary open until a writer came; it is refused at once instead.
  for (const char* name : {"folder.txt", "pipe.txt", "missing.txt"})
    EXPECT_FALSE(read_input(dir / name)) << name;
}

TEST(ConversionSteps, TextIsCheckedAndPassedOnWhole) {
  // Untrimmed, unchanged.
  EXPECT_EQ(convert_bytes("txt", "  Agenda\r\n\n"), "  Agenda\r\n\n");
  EXPECT_EQ(convert_bytes("MD", "# Title\n"), "# Title\n");
  EXPECT_EQ(convert_bytes("txt", std::string(kMaxTextBytes, 'a'))->size(), kMaxTextBytes);

  const struct {
    const char* why;
    std::string extension;
    std::string bytes;
  } refused[] = {
      {"one byte over the text limit", "txt", std::string(kMaxTextBytes + 1, 'a')},
      {"spaces and line breaks only", "txt", " \n\t\r\n  "},
      {"Unicode white space only (NBSP, ideographic space)", "md", "\xc2\xa0\xe3\x80\x80\n"},
      {"empty", "txt", ""},
      {"not UTF-8", "txt", "caf\xe9"},
      {"unsupported extension", "doc", "text"},
      {"unsupported extension", "rtf", "{\\rtf1 text}"},
      {"empty extension", "", "text"},
  };
  for (const auto& c : refused) EXPECT_FALSE(convert_bytes(c.extension, c.bytes)) << c.why;
}

TEST(OutputFile, NeverReplacesOrFollowsWhatIsAlreadyThere) {
  TempDir dir;
  write_file(dir / "existing.md", "keep me");
  EXPECT_FALSE(write_new_file(dir / "existing.md", "new text"));
  EXPECT_EQ(read_file(dir / "existing.md"), "keep me");

  // A dangling link is not followed to create its target.
  std::filesystem::create_symlink(dir / "target.md", dir / "link.md");
  EXPECT_FALSE(write_new_file(dir / "link.md", "new text"));
  EXPECT_FALSE(std::filesystem::exists(dir / "target.md"));

  EXPECT_FALSE(write_new_file(dir / "no-such-folder" / "out.md", "text"));
  // Nothing temporary is left behind by the refusals.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(OutputFile, WritesTheWholeTextWithModeBitsFromTheProcessMask) {
  TempDir dir;
  const mode_t previous = ::umask(022);
  const auto written = write_new_file(dir / "out.md", "text\n");
  ::umask(previous);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(dir / "out.md"), "text\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out.md").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace corvalune::document_conversion
