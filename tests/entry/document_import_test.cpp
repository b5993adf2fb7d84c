// Importing a chosen file: Markdown and text are their own Markdown, the other kinds are converted by the
// real corvalune binary in its conversion mode, and the working folder goes whatever the outcome.

#include <filesystem>

#include <gtest/gtest.h>

#include "document_conversion/import.h"
#include "entry/entry_support.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using document_conversion::import_document;
using document_conversion::ImportSetup;

// Returning the path lets a test create the file and import it in one expression.
std::filesystem::path document_file(const std::filesystem::path& path, std::string_view bytes) {
  write_file(path, std::string(bytes));
  return path;
}

TEST(DocumentImport, ConvertsInAChildAndLeavesNoWorkingFolder) {
  TempDir temp;
  // The work root is a folder of its own beside the inputs, so the emptiness check below sees only
  // what the imports put there.
  const ImportSetup setup{.program = corvalune_binary(), .work_root = temp.path() / "cache"};
  std::filesystem::create_directories(setup.work_root);

  const std::string pdf = make_pdf({{"Quarterly budget approved"}});
  const auto converted = import_document(document_file(temp.path() / "Report.PDF", pdf), setup);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(converted->name, "Report.PDF");
  EXPECT_EQ(converted->original, pdf);
  EXPECT_NE(converted->markdown.find("Quarterly budget approved"), std::string::npos);

  EXPECT_EQ(
      import_document(document_file(temp.path() / "broken.docx", "not a zip"), setup).error().text(),
      "This file could not be converted. For scanned PDFs, export a text-based PDF or Markdown and retry.");
  // This comes after one import that succeeded and one that failed, so a single check covers both
  // outcomes.
  EXPECT_TRUE(std::filesystem::is_empty(setup.work_root));

  // This setup is given neither a program nor a work root, and the Markdown must still come back
  // unchanged.
  const auto text = import_document(document_file(temp.path() / "notes.md", "# Notes\n"), ImportSetup{});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->markdown, "# Notes\n");
  // In UTF-8 the byte E9 opens a three-byte sequence, and here the text ends right after it.
  EXPECT_EQ(
      import_document(document_file(temp.path() / "latin1.txt", "caf\xe9"), ImportSetup{}).error().text(),
      "Use a UTF-8 text file.");
  // This path is a folder too, yet it gets the message about kinds, while folder.md below gets the
  // one about regular files: the extension is judged first.
  EXPECT_EQ(import_document(temp.path(), ImportSetup{}).error().text(),
            "Choose a PDF, DOCX, XLSX, Markdown or text file.");
  std::filesystem::create_directories(temp.path() / "folder.md");
  EXPECT_EQ(import_document(temp.path() / "folder.md", ImportSetup{}).error().text(),
            "Choose a regular file.");
  EXPECT_EQ(import_document(temp.path() / "missing.md", ImportSetup{}).error().text(),
            "The selected file could not be read.");
}

}  // namespace
}  // namespace corvalune::testing
