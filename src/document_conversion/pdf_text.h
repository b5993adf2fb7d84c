#pragma once
// The text of every page of a PDF, in reading order, pages separated by a blank line. A document
// encrypted with an empty user password is opened with it; any other password fails. The text goes
// through BoundedTextWriter, so a document with more than 512 KiB of text fails as a whole.

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::document_conversion {

Result<std::string> pdf_text(std::string_view bytes);

}  // namespace corvalune::document_conversion
