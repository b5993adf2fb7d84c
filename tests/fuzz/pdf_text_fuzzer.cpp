// PDF text: the input is a PDF file the person imports, read by the PDF reader's own code, compiled into
// this program (loaded as a module at run time, as the conversion child loads it, its code would run
// without coverage). The text read is UTF-8 within the writer's 512 KiB bound, or the read fails.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/text.h"
#include "document_conversion/pdf_text.h"

// The module's entry (src/document_conversion/pdf_reader_module.cpp).
extern "C" void corvalune_pdf_reader_text_v1(const char* data, std::size_t size,
                                             corvalune::Result<std::string>* out);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvalune::Result<std::string> text = corvalune::fail(corvalune::uncoded, "not read");
  corvalune_pdf_reader_text_v1(reinterpret_cast<const char*>(data), size, &text);
  if (text && (text->size() > 512 * 1024 || !corvalune::base::is_valid_utf8(*text))) __builtin_trap();
  return 0;
}
