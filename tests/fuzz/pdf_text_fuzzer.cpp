// PDF text: the input is a PDF file the person imports, read by the PDF reader module (loaded once, as the
// conversion child does). The text read is UTF-8 within the writer's 512 KiB bound, or the read fails.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "document_conversion/pdf_text.h"

// The module is loaded before the fuzzing starts, so that its code's coverage counts from the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)corvalune::document_conversion::pdf_text("%PDF-1.4\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto text = corvalune::document_conversion::pdf_text(bytes)) {
    if (text->size() > 512 * 1024 || !corvalune::base::is_valid_utf8(*text)) __builtin_trap();
  }
  return 0;
}
