/*
 * Lets the office readers load a part as an XML tree, look nodes up by local name and write
 * collected rows as a Markdown table. parse() fills the document, and child(), attribute() and
 * next_in_walk() then move over it, with an empty node or empty text standing for "not found". The
 * table writer is independent of XML: it takes sparse rows and passes finished lines to the
 * bounded writer.
 */
#include "document_conversion/office_xml.h"

#include <algorithm>
#include <iterator>
#include <pugixml.hpp>

namespace corvalune::document_conversion::office_xml {
namespace {

std::string_view strip_prefix(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A CR LF pair becomes two spaces, since each character is replaced on its own.
void append_cell(std::string& line, std::string_view text) {
  for (const char c : text) {
    if (c == '|') {
      line += "\\|";
    } else if (c == '\n' || c == '\r') {
      line += ' ';
    } else {
      line += c;
    }
  }
}

}  // namespace

Result<void> parse(std::string& bytes, pugi::xml_document& document, std::string_view part_name) {
  // parse_ws_pcdata_single keeps a run that holds only a space (<w:t xml:space="preserve"> </w:t>).
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;
  const pugi::xml_parse_result parsed =
      document.load_buffer_inplace(bytes.data(), bytes.size(), kOptions, pugi::encoding_auto);
  if (!parsed) return fail(uncoded, std::string(part_name) + " is not well-formed XML: " + parsed.description());
  return ok();
}

std::string_view local_name(const pugi::xml_node& node) {
  return strip_prefix(node.name());
}

bool is_element(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && local_name(node) == name;
}

// An empty `node` has no children and gives an empty node back, so lookups can be nested without a
// check at each level.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node candidate = node.first_child(); candidate; candidate = candidate.next_sibling()) {
    if (is_element(candidate, name)) return candidate;
  }
  return {};
}

std::string_view attribute(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute candidate = node.first_attribute(); candidate;
       candidate = candidate.next_attribute()) {
    if (strip_prefix(candidate.name()) == name) return candidate.value();
  }
  return {};
}

pugi::xml_node next_in_walk(const pugi::xml_node& node, const pugi::xml_node& root, bool descend) {
  if (descend && node.first_child()) return node.first_child();
  // Climbs until an ancestor has a next sibling. Stopping at `root` before looking at its siblings
  // keeps the walk inside the subtree.
  for (pugi::xml_node at = node; at && at != root; at = at.parent()) {
    if (at.next_sibling()) return at.next_sibling();
  }
  return {};
}

Result<void> write_markdown_table(std::vector<TableRow> rows, BoundedTextWriter& out) {
  std::size_t width = 0;
  for (auto& row : rows) {
    // The merge below needs ascending columns. The stable sort keeps cells of one column in their
    // given order, which decides the winner among duplicates.
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!row.empty()) width = std::max(width, row.back().first + 1);
  }
  // A non-zero width also proves that there is a first row for the header.
  if (width == 0) return ok();
  const auto write_row = [&](const TableRow* row) -> Result<void> {
    std::string line = "|";
    auto cell = row ? row->begin() : TableRow::const_iterator{};
    // Cells {0: "a", 2: "b"} at width 3 give "| a |  | b |": column 1 consumes no cell and stays
    // blank. A null `row` writes the separator line instead.
    for (std::size_t column = 0; column < width; ++column) {
      line += ' ';
      if (!row) line += "---";
      // The first of several cells that claim one column wins.
      for (; row && cell != row->end() && cell->first <= column; ++cell) {
        if (cell->first == column && (cell == row->begin() || std::prev(cell)->first != column)) {
          append_cell(line, cell->second);
        }
      }
      line += " |";
    }
    line += '\n';
    TRY(out.write(line));
    return ok();
  };
  TRY(write_row(&rows.front()));
  TRY(write_row(nullptr));
  for (std::size_t index = 1; index < rows.size(); ++index) TRY(write_row(&rows[index]));
  return ok();
}

}  // namespace corvalune::document_conversion::office_xml
