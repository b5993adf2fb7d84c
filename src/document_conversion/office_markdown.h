#pragma once
// Word-processor (docx) and spreadsheet (xlsx) documents as Markdown.
//
// docx: the main document's paragraphs in order; Title and Heading 1–6 styles become # headings, list
// paragraphs "- " items (indented by level), tables Markdown tables. Deleted revisions and field codes
// are left out.
// xlsx: each sheet that holds a value becomes "## <sheet name>" and a Markdown table of its rows (the
// first row as header); cells show their stored value (shared and inline strings, numbers as written,
// TRUE/FALSE, error codes).

#include <string>

#include "base/result.h"
#include "document_conversion/zip_archive.h"

namespace corvalune::document_conversion {

// Both fail on a missing or malformed part and on the text limit of BoundedTextWriter.
Result<std::string> docx_to_markdown(ZipArchive& archive);
Result<std::string> xlsx_to_markdown(ZipArchive& archive);

}  // namespace corvalune::document_conversion
