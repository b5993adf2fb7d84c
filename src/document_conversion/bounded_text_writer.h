#pragma once
// A byte sink with a fixed limit: the extracted text of one document. A write that would take the buffer
// past the limit appends nothing and fails, so a reader that runs into the limit leaves no partial text
// behind that could be mistaken for the whole document.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace corvalune::document_conversion {

class BoundedTextWriter {
 public:
  static constexpr std::size_t kLimit = 524'288;  // 512 KiB
  static constexpr std::string_view kLimitReached = "Text limit reached";

  // Appends all of `bytes` and answers their count, or appends nothing and fails with kLimitReached.
  Result<std::size_t> write(std::string_view bytes);
  // Nothing is buffered beyond the text itself.
  Result<void> flush() { return ok(); }

  const std::string& text() const { return buffer_; }
  std::string take() && { return std::move(buffer_); }

 private:
  std::string buffer_;
};

}  // namespace corvalune::document_conversion
