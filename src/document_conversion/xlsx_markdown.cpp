// The xlsx half of office_markdown.h.

#include <charconv>
#include <cstddef>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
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

constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kWorkbookRelationsPart = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kSharedStringsPart = "xl/sharedStrings.xml";
constexpr std::size_t kMaxColumns = 16'384;  // column XFD, the widest a sheet can be

// The text of a shared or inline string item: its own <t>, or the <t> of each rich-text run; phonetic
// hints (rPh) are not part of the value.
std::string string_item_text(const pugi::xml_node& item) {
  // Walks the whole subtree so that a <t> is found both directly under the item and inside a run.
  // The pieces are joined without a separator, so the runs "Net " and "total" give "Net total".
  std::string text;
  for (pugi::xml_node node = item.first_child(); node;) {
    bool descend = true;
    if (is_element(node, "t")) {
      text += node.child_value();
      // The text was just taken through child_value(), so there is nothing left to visit below
      // this node.
      descend = false;
    } else if (is_element(node, "rPh")) {
      descend = false;
    }
    node = next_in_walk(node, item, descend);
  }
  return text;
}

// Cells refer to these strings by position, so every <si> must add one entry, even an empty one;
// skipping one would shift all later indexes. A workbook without the part yields an empty list,
// which is no error in itself.
Result<std::vector<std::string>> shared_strings(ZipArchive& archive) {
  std::vector<std::string> strings;
  if (!archive.contains(kSharedStringsPart)) return strings;
  std::string bytes = TRY(archive.read(kSharedStringsPart));
  pugi::xml_document document;
  TRY(office_xml::parse(bytes, document, kSharedStringsPart));
  for (pugi::xml_node item = child(document, "sst").first_child(); item; item = item.next_sibling()) {
    if (is_element(item, "si")) strings.push_back(string_item_text(item));
  }
  return strings;
}

// The archive name of a relationship target, which is relative to xl/ unless it starts with "/".
std::string part_name(std::string_view target) {
  // Resolves the path segment by segment: "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml"
  // both give "xl/worksheets/sheet1.xml", and "../data/a.xml" gives "data/a.xml". Empty and "."
  // segments are dropped, and a ".." at the top is ignored, so the result has no leading slash.
  std::vector<std::string_view> segments;
  std::string_view rest = target;
  if (!rest.starts_with('/')) segments.push_back("xl");
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  std::string name;
  for (const auto segment : segments) {
    if (!name.empty()) name += '/';
    name += segment;
  }
  return name;
}

// One listed sheet: its display name and the archive name of the part that holds its cells.
struct Sheet {
  std::string name;
  std::string part;
};

// Joins two parts: the workbook gives sheet names and order, the relationships give the part
// behind each id. The result keeps the workbook's order. The map's keys are views into the parsed
// relationships, so `relations` and its bytes must live until the last lookup.
Result<std::vector<Sheet>> sheets(ZipArchive& archive) {
  std::string relations_bytes = TRY(archive.read(kWorkbookRelationsPart));
  pugi::xml_document relations;
  TRY(office_xml::parse(relations_bytes, relations, kWorkbookRelationsPart));
  std::string workbook_bytes = TRY(archive.read(kWorkbookPart));
  pugi::xml_document workbook;
  TRY(office_xml::parse(workbook_bytes, workbook, kWorkbookPart));

  // Looked up once per sheet, so kept in a map: a hostile workbook may list very many of both.
  std::unordered_map<std::string_view, std::string> targets;
  for (pugi::xml_node rel = child(relations, "Relationships").first_child(); rel; rel = rel.next_sibling()) {
    if (is_element(rel, "Relationship") && attribute(rel, "TargetMode") != "External") {
      // With duplicate ids the first relationship stays. External targets were filtered out above,
      // so a sheet that points to one fails below as having no part.
      targets.try_emplace(attribute(rel, "Id"), part_name(attribute(rel, "Target")));
    }
  }
  std::vector<Sheet> found;
  const pugi::xml_node list = child(child(workbook, "workbook"), "sheets");
  for (pugi::xml_node sheet = list.first_child(); sheet; sheet = sheet.next_sibling()) {
    if (!is_element(sheet, "sheet")) continue;
    // Matches the relationship id by its local name (r:id); the separate sheetId attribute has a
    // different local name and is not picked up.
    const auto target = targets.find(attribute(sheet, "id"));
    if (target == targets.end()) return fail(uncoded, "the workbook names a sheet without a part");
    found.push_back({std::string(attribute(sheet, "name")), target->second});
  }
  return found;
}

// The zero-based column of a cell reference such as "AB12"; none when it has no valid column.
std::optional<std::size_t> column_of(std::string_view reference) {
  // Reads the letters as a base-26 number with A = 1 to Z = 26. For "AB12", A gives 1, B gives 1 *
  // 26 + 2 = 28, and the digit ends the loop; minus one, that is column 27. "XFD" reaches exactly
  // 16384 and is still accepted as column 16383.
  std::size_t column = 0;
  std::size_t letters = 0;
  for (const char c : reference) {
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::size_t>(c - 'A' + 1);
    // Checked after each letter, so a long run of letters stops early and `column` cannot
    // overflow.
    if (++letters > 3 || column > kMaxColumns) return std::nullopt;
  }
  if (letters == 0) return std::nullopt;
  return column - 1;
}

// Turns a cell into text according to its type attribute. Types without a branch of their own, or
// no type at all, fall through to the stored value unchanged, and a cell without a value gives an
// empty string.
Result<std::string> cell_value(const pugi::xml_node& cell, const std::vector<std::string>& strings) {
  const std::string_view type = attribute(cell, "t");
  const std::string_view value = child(cell, "v").child_value();
  if (type == "inlineStr") return string_item_text(child(cell, "is"));
  if (type == "b") return std::string(value == "1" ? "TRUE" : value == "0" ? "FALSE" : value);
  if (type == "s") {
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), index);
    // The whole value must be a number within the list: "3x", an empty value or an index equal to
    // the list's size all fail the conversion rather than yield a wrong text.
    if (error != std::errc{} || end != value.data() + value.size() || index >= strings.size()) {
      return fail(uncoded, "a cell refers to a shared string that does not exist");
    }
    return strings[index];
  }
  return std::string(value);
}

Result<void> write_sheet(ZipArchive& archive, const Sheet& sheet, const std::vector<std::string>& strings,
                         BoundedTextWriter& out) {
  std::string bytes = TRY(archive.read(sheet.part));
  pugi::xml_document document;
  TRY(office_xml::parse(bytes, document, sheet.part));

  std::vector<office_xml::TableRow> rows;
  const pugi::xml_node data = child(child(document, "worksheet"), "sheetData");
  for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
    if (!is_element(row, "row")) continue;
    office_xml::TableRow cells;
    // Column for a cell that carries no reference: the one after the previous cell. After "C1"
    // (column 2) such a cell lands in column 3.
    std::size_t next_column = 0;
    for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
      if (!is_element(cell, "c")) continue;
      const std::string_view reference = attribute(cell, "r");
      const auto column = reference.empty() ? std::optional(next_column) : column_of(reference);
      // The second test matters for cells without a reference, since column_of() already keeps to
      // the limit.
      if (!column || *column >= kMaxColumns) return fail(uncoded, "a cell lies outside the sheet");
      next_column = *column + 1;
      std::string value = TRY(cell_value(cell, strings));
      // An empty cell is left out but has already advanced `next_column`, so its neighbours keep
      // their places.
      if (!value.empty()) cells.emplace_back(*column, std::move(value));
    }
    // Rows without a value are dropped, so the first row that holds one becomes the table header.
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  if (rows.empty()) return ok();
  // Only a sheet that follows earlier output gets the separating blank line; a sheet without
  // values has already returned and leaves no trace.
  if (!out.text().empty()) TRY(out.write("\n"));
  TRY(out.write("## " + sheet.name + "\n\n"));
  return office_xml::write_markdown_table(std::move(rows), out);
}

}  // namespace

Result<std::string> xlsx_to_markdown(ZipArchive& archive) {
  // The strings are loaded once and shared by all sheets. The single writer also spans them, so
  // its text limit applies to the workbook as a whole, and the first failing sheet ends the
  // conversion.
  const std::vector<std::string> strings = TRY(shared_strings(archive));
  const std::vector<Sheet> listed = TRY(sheets(archive));
  BoundedTextWriter out;
  for (const Sheet& sheet : listed) TRY(write_sheet(archive, sheet, strings, out));
  return std::move(out).take();
}

}  // namespace corvalune::document_conversion
