#include "document_conversion/pdf_text.h"

#include "platform/program_module.h"

namespace corvalune::document_conversion {

// What the module takes from the program (generated with the module).
extern const void* const kPdfReaderModuleImports[];

Result<std::string> pdf_text(std::string_view bytes) {
  platform::keep_module_imports(kPdfReaderModuleImports);
  void* entry =
      TRY(platform::load_program_module(kPdfReaderModuleFile, kPdfReaderModuleEntry, "the PDF reader module"));
  Result<std::string> text = fail(uncoded, "the PDF could not be read");
  reinterpret_cast<PdfReaderEntry>(entry)(bytes.data(), bytes.size(), &text);
  return text;
}

}  // namespace corvalune::document_conversion
