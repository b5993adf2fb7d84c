#pragma once
// The text of every page of a PDF, in reading order, pages separated by a blank line. A document
// encrypted with an empty user password is opened with it; any other password fails. The text goes
// through BoundedTextWriter, so a document with more than 512 KiB of text fails as a whole.
//
// The reader (poppler) lives in a module of its own, libcorvalune_pdf_reader.so beside the program,
// loaded at the first PDF: only the conversion child ever maps it.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::document_conversion {

inline constexpr std::string_view kPdfReaderModuleFile = "libcorvalune_pdf_reader.so";
inline constexpr std::string_view kPdfReaderModuleEntry = "corvalune_pdf_reader_text_v1";
using PdfReaderEntry = void (*)(const char* data, std::size_t size, Result<std::string>* out);

Result<std::string> pdf_text(std::string_view bytes);

}  // namespace corvalune::document_conversion
