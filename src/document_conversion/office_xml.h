#pragma once
// XML helpers shared by the docx and xlsx readers. Office parts name their elements with whatever prefix
// the producer bound to the namespace, so elements are matched by local name.
//
// Parsing is bounded by the part itself (at most the archive's uncompressed limit) and never reaches
// outside it: the parser skips document type declarations, expands only the predefined and numeric
// character references and loads no external entity. It keeps no recursion, and the walks below are
// iterative, so deep nesting in a hostile part cannot exhaust the stack.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "document_conversion/bounded_text_writer.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace corvalune::document_conversion::office_xml {

// Parses `bytes` in place (the document keeps pointers into it, so it must outlive `document`).
Result<void> parse(std::string& bytes, pugi::xml_document& document, std::string_view part_name);

// The element name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node);
// Whether `node` is an element with the local name `name`.
bool is_element(const pugi::xml_node& node, std::string_view name);
// The first child element with this local name, or an empty node.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name);
// The value of the attribute with this local name, or "" when there is none.
std::string_view attribute(const pugi::xml_node& node, std::string_view name);

// The next node after `node` in document order within `root`'s subtree; `descend` false skips the
// children of `node`. An empty node when the walk is over.
pugi::xml_node next_in_walk(const pugi::xml_node& node, const pugi::xml_node& root, bool descend);

// One table row as (column, text) pairs; columns that are not listed are empty. Spreadsheet rows are
// sparse, so a single cell far to the right costs one pair here, not a column per letter.
using TableRow = std::vector<std::pair<std::size_t, std::string>>;

// Writes one Markdown table, the first row as its header and every row as wide as the widest, one row
// at a time so that the writer's limit stops a hostile table before it is built in memory. Cells stay on
// one line: pipes are escaped and line breaks become spaces.
Result<void> write_markdown_table(std::vector<TableRow> rows, BoundedTextWriter& out);

}  // namespace corvalune::document_conversion::office_xml
