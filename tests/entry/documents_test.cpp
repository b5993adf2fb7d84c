// The document readers on documents built here: PDF text (plain, encrypted, past the text limit),
// docx and xlsx as Markdown, hostile XML, and the archive size limits against ZIP bombs.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "document_conversion/bounded_text_writer.h"
#include "document_conversion/conversion.h"
#include "document_conversion/office_markdown.h"
#include "document_conversion/pdf_text.h"
#include "document_conversion/zip_archive.h"
#include "entry/entry_support.h"
#include "support/temp_dir.h"

namespace corvalune::document_conversion {
namespace {

using testing::make_pdf;
using testing::make_zip;
using testing::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;

// About 5.5 KB of text per page.
std::vector<std::string> full_page(std::size_t page) {
  std::vector<std::string> lines;
  for (int line = 0; line < 60; ++line) {
    std::string text = "page " + std::to_string(page) + " line " + std::to_string(line);
    while (text.size() < 90) text += " minutes";
    lines.push_back(text);
  }
  return lines;
}

// qpdf encrypts `pdf` with AES-256 and the given user password; none when qpdf is not installed.
std::optional<std::string> encrypted(const std::string& pdf, const std::string& user_password) {
  if (!testing::program_exists("qpdf")) return std::nullopt;
  TempDir dir;
  testing::write_file(dir / "in.pdf", pdf);
  // run_program starts the child inside the temporary folder, which is why the bare names in.pdf
  // and out.pdf are enough. The lone "--" ends the encryption options.
  const auto run = testing::run_program(
      {"qpdf", "--encrypt", user_password, "owner-secret", "256", "--", "in.pdf", "out.pdf"}, dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return testing::read_file(dir / "out.pdf");
}

TEST(PdfText, ReadsThePagesInOrder) {
  const auto text = pdf_text(make_pdf({{"Agenda for Monday", "Budget review"}, {"Action items"}}));
  ASSERT_TRUE(text) << text.error();
  const auto agenda = text->find("Agenda for Monday");
  const auto budget = text->find("Budget review");
  const auto actions = text->find("Action items");
  ASSERT_NE(agenda, std::string::npos) << *text;
  ASSERT_NE(actions, std::string::npos) << *text;
  // There is no separate check that the budget line was found: a missing one gives npos, the
  // largest value, and the second comparison then fails.
  EXPECT_LT(agenda, budget);
  EXPECT_LT(budget, actions);
  // A valid first line alone must not pass for a document.
  EXPECT_FALSE(pdf_text("%PDF-1.4\nthis is not a PDF"));
}

TEST(PdfText, OpensAnEncryptedDocumentWithTheEmptyUserPasswordOnly) {
  const std::string pdf = make_pdf({{"Confidential roadmap"}});
  const auto open = encrypted(pdf, "");
  // The skip has to come before the first dereference. Once qpdf is known to be there, a missing
  // second result is a failure rather than a reason to skip.
  if (!open) GTEST_SKIP() << "qpdf is not installed";
  const auto text = pdf_text(*open);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("Confidential roadmap"), std::string::npos);

  // Only the user password differs from the first run. The owner password is the same in both, so
  // the refusal comes down to the password needed for opening.
  const auto locked = encrypted(pdf, "user-secret");
  ASSERT_TRUE(locked);
  EXPECT_FALSE(pdf_text(*locked));
}

TEST(PdfText, TextPastTheLimitFailsAsAWhole) {
  std::vector<std::vector<std::string>> pages;
  // 110 pages of 60 lines with at least 90 characters each make 594,000 characters or more. The
  // expected result is an error with no partial text, carrying the same message that
  // BoundedTextWriter gives when it refuses a write.
  for (std::size_t page = 0; page < 110; ++page) pages.push_back(full_page(page));
  const auto text = pdf_text(make_pdf(pages));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "Text limit reached");
}

// Each paragraph exercises one rule: a heading style, text split over runs with a deletion and a
// tab, an empty paragraph, two list levels, a content control, and a table with a pipe and a
// two-paragraph cell.
constexpr std::string_view kDocument = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
<w:body>
<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Quarterly review</w:t></w:r></w:p>
<w:p><w:r><w:t xml:space="preserve">Revenue grew </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>12%</w:t></w:r><w:del><w:r><w:delText> (draft)</w:delText></w:r></w:del><w:r><w:tab/><w:t>net</w:t></w:r></w:p>
<w:p/>
<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>First item</w:t></w:r></w:p>
<w:p><w:pPr><w:numPr><w:ilvl w:val="1"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>Nested item</w:t></w:r></w:p>
<w:sdt><w:sdtPr><w:alias w:val="x"/></w:sdtPr><w:sdtContent><w:p><w:r><w:t>Inside a content control</w:t></w:r></w:p></w:sdtContent></w:sdt>
<w:tbl>
<w:tr><w:tc><w:p><w:r><w:t>Name</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Role</w:t></w:r></w:p></w:tc></w:tr>
<w:tr><w:tc><w:p><w:r><w:t>Ada</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Lead | chair</w:t></w:r></w:p><w:p><w:r><w:t>since 2023</w:t></w:r></w:p></w:tc></w:tr>
</w:tbl>
<w:sectPr/>
</w:body>
</w:document>)";

// Bold is dropped and the deleted " (draft)" does not appear. The empty paragraph leaves no extra
// blank line, list items follow each other without one, and level 1 is indented by two spaces. In
// the table the pipe is escaped so that it does not open a new column, and the two paragraphs of
// the last cell are joined by a space.
constexpr std::string_view kDocumentMarkdown =
    "# Quarterly review\n"
    "\n"
    "Revenue grew 12%\tnet\n"
    "\n"
    "- First item\n"
    "  - Nested item\n"
    "\n"
    "Inside a content control\n"
    "\n"
    "| Name | Role |\n"
    "| --- | --- |\n"
    "| Ada | Lead \\| chair since 2023 |\n";

TEST(OfficeMarkdown, WordDocumentBecomesMarkdown) {
  const auto markdown = convert_bytes("docx", make_zip({{"word/document.xml", kDocument}}));
  ASSERT_TRUE(markdown) << markdown.error();
  EXPECT_EQ(*markdown, kDocumentMarkdown);
  // The same XML under another entry name is refused, because the main part is looked up by its
  // name.
  EXPECT_FALSE(convert_bytes("docx", make_zip({{"word/other.xml", kDocument}})));
  EXPECT_FALSE(convert_bytes("docx", "PK not really an archive"));
}

TEST(OfficeMarkdown, SpreadsheetBecomesOneTablePerSheet) {
  const std::string_view workbook =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"
 xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>
<sheet name="Budget" sheetId="1" r:id="rId1"/><sheet name="Empty" sheetId="2" r:id="rId2"/>
<sheet name="Notes" sheetId="3" r:id="rId3"/></sheets></workbook>)";
  // The three targets spell their paths differently: relative to the xl folder, absolute from the
  // package root, and with a ".." step. They must resolve to the sheet1, sheet2 and sheet3 entries
  // packed below.
  const std::string_view relations =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/>
<Relationship Id="rId2" Type="worksheet" Target="/xl/worksheets/sheet2.xml"/>
<Relationship Id="rId3" Type="worksheet" Target="worksheets/../worksheets/sheet3.xml"/></Relationships>)";
  // Cells refer to these strings by position, counted from zero. Number 2 is split into two runs
  // and must come out joined as "Coffee beans", with its leading space kept.
  const std::string_view strings = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<si><t>Item</t></si><si><t>Cost</t></si><si><r><t>Coffee</t></r><r><t xml:space="preserve"> beans</t></r></si></sst>)";
  // Row 3 is absent and produces no blank table row. Row 4 jumps from A4 to C4, so B4 becomes an
  // empty cell, and the rows above are padded to the same three columns. The boolean 1 is written
  // as TRUE.
  const std::string_view budget =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>
<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>
<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>12.5</v></c></row>
<row r="4"><c r="A4" t="inlineStr"><is><t>Tea</t></is></c><c r="C4" t="b"><v>1</v></c></row>
</sheetData></worksheet>)";
  // With no rows, this sheet leaves no trace in the result, not even its "Empty" heading.
  const std::string_view empty = R"(<worksheet><sheetData/></worksheet>)";
  // The elements carry a namespace prefix, and the row and cell have no reference attributes, so
  // the cell's place can come only from its order. A lone row still gets the separator line below
  // it.
  const std::string_view notes =
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<x:sheetData><x:row><x:c t="str"><x:v>Call Bob</x:v></x:c></x:row></x:sheetData></x:worksheet>)";
  const auto markdown = convert_bytes("XLSX", make_zip({{"xl/workbook.xml", workbook},
                                                        {"xl/_rels/workbook.xml.rels", relations},
                                                        {"xl/sharedStrings.xml", strings},
                                                        {"xl/worksheets/sheet1.xml", budget},
                                                        {"xl/worksheets/sheet2.xml", empty},
                                                        {"xl/worksheets/sheet3.xml", notes}}));
  ASSERT_TRUE(markdown) << markdown.error();
  EXPECT_EQ(*markdown,
            "## Budget\n"
            "\n"
            "| Item | Cost |  |\n"
            "| --- | --- | --- |\n"
            "| Coffee beans | 12.5 |  |\n"
            "| Tea |  | TRUE |\n"
            "\n"
            "## Notes\n"
            "\n"
            "| Call Bob |\n"
            "| --- |\n");
}

TEST(OfficeMarkdown, HostileXmlIsNeitherExpandedNorFollowed) {
  // Entities b, c and d each repeat the previous one 16 times, so a full expansion of &d; would
  // hold 4,096 copies of a. The last entity points at a local file.
  std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE w:document [
 <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
 <!ENTITY secret SYSTEM "file:///etc/passwd">
]>
<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>laugh &d; and &secret; here</w:t></w:r></w:p></w:body></w:document>)";
  const auto expanded = convert_bytes("docx", make_zip({{"word/document.xml", laughs}}));
  // Refusing the document is as acceptable as converting it. If text does come back, it must be
  // short and must not hold the "root:" that normally starts the named file.
  if (expanded) {
    EXPECT_LT(expanded->size(), 200u) << "entities were expanded";
    EXPECT_EQ(expanded->find("root:"), std::string::npos);
  }

  // Nesting far deeper than any stack would hold through recursion.
  constexpr int kDepth = 200'000;
  std::string deep = "<w:document xmlns:w=\"w\"><w:body>";
  // Two elements per level give 400,000 nested elements. The closing loop must run equally often,
  // or the XML would be refused for being malformed instead of testing depth.
  for (int level = 0; level < kDepth; ++level) deep += "<w:sdt><w:sdtContent>";
  deep += "<w:p><w:r><w:t>deep</w:t></w:r></w:p>";
  for (int level = 0; level < kDepth; ++level) deep += "</w:sdtContent></w:sdt>";
  deep += "</w:body></w:document>";
  EXPECT_EQ(convert_bytes("docx", make_zip({{"word/document.xml", deep}})), "deep\n");
}

TEST(ZipLimits, DeclaredSizesAreSummedUpToOneHundredMebibytes) {
  // Two entries of 50 MiB add up to exactly the limit, which is still allowed. Spaces keep the
  // compressed archive small.
  const std::string half(50 * kMiB, ' ');
  const std::string at_limit = make_zip({{"a", half}, {"b", half}});
  auto archive = ZipArchive::open(at_limit);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->read("a")->size(), half.size());
  EXPECT_EQ(archive->read("b")->size(), half.size());

  // One more byte in a third entry passes the limit, and the refusal already comes from open,
  // before an entry is read.
  const std::string over = make_zip({{"a", half}, {"b", half}, {"c", "x"}});
  const auto refused = ZipArchive::open(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), ZipArchive::kTooLarge);
}

TEST(ZipLimits, InflationPastTheLimitStopsWhateverTheDirectorySays) {
  // A bomb: 101 MiB that compresses to about 100 KiB, declared as 1 KiB.
  const std::string flood(101 * kMiB, ' ');
  std::string bomb = make_zip({{"word/document.xml", flood}});
  // make_zip records the true size, so the false one has to be patched in afterwards.
  testing::declare_uncompressed_size(bomb, 1024);
  ASSERT_LT(bomb.size(), kMiB);

  // Opening succeeds because the declared total is only 1 KiB. The refusal must therefore come
  // from read, which has to count the bytes as they are inflated.
  auto archive = ZipArchive::open(bomb);
  ASSERT_TRUE(archive) << archive.error();
  const auto read = archive->read("word/document.xml");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), ZipArchive::kTooLarge);
  EXPECT_FALSE(convert_bytes("docx", bomb));
}

}  // namespace
}  // namespace corvalune::document_conversion
