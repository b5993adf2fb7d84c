// The docx half of office_markdown.h.

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>
#include <string_view>
#include <vector>

#include "document_conversion/bounded_text_writer.h"
#include "document_conversion/office_markdown.h"
#include "document_conversion/office_xml.h"

namespace corvalune::document_conversion {
namespace {

using office_xml::attribute;
using office_xml::child;
using office_xml::is_element;
using office_xml::local_name;
using office_xml::next_in_walk;

constexpr std::string_view kDocumentPart = "word/document.xml";
// Deeper levels are drawn at this one, so at two spaces a level a bullet is never indented by more
// than 16.
constexpr int kMaxListIndent = 8;

// The visible text of one paragraph: runs, tabs and breaks, including hyperlinks, fields' results and
// text boxes; deleted text and field instructions are not visible and stay out.
std::string paragraph_text(const pugi::xml_node& paragraph) {
  std::string text;
  // The loop walks all descendants, since text may sit several elements deep; `descend` says
  // whether the current node's children are still wanted. A `t` is taken whole and not entered.
  for (pugi::xml_node node = paragraph.first_child(); node;) {
    bool descend = true;
    if (node.type() == pugi::node_element) {
      const std::string_view name = local_name(node);
      if (name == "t") {
        text += node.child_value();
        descend = false;
      } else if (name == "tab") {
        text += '\t';
      } else if (name == "br" || name == "cr") {
        text += '\n';
      } else if (name == "delText" || name == "instrText" || name == "pPr" || name == "rPr" ||
                 name == "del") {
        // Skipping `pPr` matters for the text too: its tab stops are `tab` elements as well, and
        // walking into them would add tab characters that the paragraph does not show.
        descend = false;
      }
    }
    node = next_in_walk(node, paragraph, descend);
  }
  return text;
}

// "#" marks for Title and Heading1..Heading6 (also spelled "heading 1"), 0 for any other style.
int heading_level(const pugi::xml_node& paragraph) {
  const std::string_view style = attribute(child(child(paragraph, "pPr"), "pStyle"), "val");
  if (style == "Title") return 1;
  std::string_view rest = style;
  // The shortest name that can match is "Heading1" with eight characters, so the cuts at seven
  // below stay within the text.
  if (rest.size() < 8) return 0;
  std::string lowered(rest.substr(0, 7));
  for (char& c : lowered) c = static_cast<char>(c | 0x20);
  if (lowered != "heading") return 0;
  rest.remove_prefix(7);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Exactly one digit may remain: "Heading 3" leaves "3" and gives 3, while "Heading10" leaves
  // "10" and "Heading7" leaves "7", and both give 0.
  if (rest.size() != 1 || rest[0] < '1' || rest[0] > '6') return 0;
  return rest[0] - '0';
}

// The list level of a numbered or bulleted paragraph, or -1 for an ordinary one.
int list_level(const pugi::xml_node& paragraph) {
  const pugi::xml_node numbering = child(child(paragraph, "pPr"), "numPr");
  if (!numbering) return -1;
  const std::string_view text = attribute(child(numbering, "ilvl"), "val");
  // from_chars leaves `level` at 0 when the text is empty or not a number. The clamp then turns
  // "12" into 8 and "-1" into 0, so a list paragraph never gives the -1 that means no list.
  int level = 0;
  std::from_chars(text.data(), text.data() + text.size(), level);
  return std::clamp(level, 0, kMaxListIndent);
}

// A cell's paragraphs, nested tables included, joined by spaces.
std::string cell_text(const pugi::xml_node& cell) {
  std::string text;
  for (pugi::xml_node node = cell.first_child(); node;) {
    const bool paragraph = is_element(node, "p");
    if (paragraph) {
      const std::string part = paragraph_text(node);
      if (!part.empty()) {
        if (!text.empty()) text += ' ';
        text += part;
      }
    }
    // A paragraph is not entered, because paragraph_text has already taken everything inside it;
    // entering it would add the paragraphs of a text box a second time.
    node = next_in_walk(node, cell, !paragraph);
  }
  return text;
}

// Builds the Markdown block by block in one bounded writer. Each non-empty block calls block()
// first and then writes its own text, so the separator always depends on the block before it. Once
// the writer refuses, the error goes up through TRY and the text so far is dropped with the
// object.
class MarkdownOut {
 public:
  Result<void> paragraph(const pugi::xml_node& node) {
    const std::string text = paragraph_text(node);
    // A blank paragraph returns before block(), so it adds no separator and leaves in_list_ alone:
    // two list items with an empty paragraph between them stay one list.
    if (text.find_first_not_of(" \t\n") == std::string::npos) return ok();
    // The heading is tested before the list, so a numbered heading becomes "## Scope" and not a
    // bullet. Numbered items get "- " as well; their numbers are not written.
    if (const int level = heading_level(node); level > 0) {
      TRY(block(false));
      TRY(write(std::string(static_cast<std::size_t>(level), '#') + ' ' + single_line(text) + '\n'));
    } else if (const int indent = list_level(node); indent >= 0) {
      TRY(block(true));
      TRY(write(std::string(static_cast<std::size_t>(indent) * 2, ' ') + "- " + single_line(text) + '\n'));
    } else {
      TRY(block(false));
      TRY(write(text + '\n'));
    }
    return ok();
  }

  Result<void> table(const pugi::xml_node& node) {
    std::vector<office_xml::TableRow> rows;
    for (pugi::xml_node row = node.first_child(); row; row = row.next_sibling()) {
      if (!is_element(row, "tr")) continue;
      office_xml::TableRow cells;
      for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
        // A cell's column is its position among the row's `tc` elements, counted from 0.
        if (is_element(cell, "tc")) cells.emplace_back(cells.size(), cell_text(cell));
      }
      rows.push_back(std::move(cells));
    }
    // Leaving before block() keeps a table without rows from adding a stray blank line.
    if (rows.empty()) return ok();
    TRY(block(false));
    return office_xml::write_markdown_table(std::move(rows), writer_);
  }

  std::string take() && { return std::move(writer_).take(); }

 private:
  // Headings and bullets must fit on one line, since a line break would end the heading or cut the
  // item; ordinary paragraphs keep their breaks.
  static std::string single_line(std::string text) {
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
  }

  // Blocks are separated by a blank line; consecutive list items are not.
  Result<void> block(bool list_item) {
    // The text before always ends its own line, so one more newline makes the blank line. The
    // first block gets none, and neither does an item that follows an item.
    if (started_ && !(list_item && in_list_)) TRY(write("\n"));
    started_ = true;
    in_list_ = list_item;
    return ok();
  }

  Result<void> write(std::string_view bytes) {
    TRY(writer_.write(bytes));
    return ok();
  }

  BoundedTextWriter writer_;
  bool started_ = false;
  bool in_list_ = false;
};

}  // namespace

// Any failure on the way, from a missing part to the text limit, ends the conversion with that
// error and no partial text.
Result<std::string> docx_to_markdown(ZipArchive& archive) {
  std::string bytes = TRY(archive.read(kDocumentPart));
  pugi::xml_document document;
  TRY(office_xml::parse(bytes, document, kDocumentPart));
  const pugi::xml_node body = child(child(document, "document"), "body");
  if (!body) return fail(uncoded, "the document has no body");

  // Paragraphs and tables at the top level of the body, also inside content controls (sdt).
  MarkdownOut out;
  for (pugi::xml_node node = body.first_child(); node;) {
    bool descend = false;
    if (is_element(node, "p")) {
      TRY(out.paragraph(node));
    } else if (is_element(node, "tbl")) {
      TRY(out.table(node));
    } else if (is_element(node, "sdt") || is_element(node, "sdtContent") || is_element(node, "customXml")) {
      // Only these wrappers are entered. Tables are not, because out.table has already read their
      // cells, nested tables included.
      descend = true;
    }
    node = next_in_walk(node, body, descend);
  }
  return std::move(out).take();
}

}  // namespace corvalune::document_conversion
