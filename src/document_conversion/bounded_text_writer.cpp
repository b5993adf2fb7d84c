#include "document_conversion/bounded_text_writer.h"

namespace corvalune::document_conversion {

Result<std::size_t> BoundedTextWriter::write(std::string_view bytes) {
  // Subtracting keeps the comparison free of overflow for any request size.
  if (bytes.size() > kLimit - buffer_.size()) return fail(uncoded, std::string(kLimitReached));
  buffer_.append(bytes);
  return bytes.size();
}

}  // namespace corvalune::document_conversion
