// The PDF reader module (libcorvalune_pdf_reader.so): poppler is loaded only by the process that
// converts a PDF, the conversion child, never by the application itself.

#include <climits>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "base/result.h"
#include "document_conversion/bounded_text_writer.h"
#include "document_conversion/pdf_text.h"

namespace corvalune::document_conversion {
namespace {

// The reader's own complaints about a damaged file would otherwise go to standard error.
void ignore_reader_message(const std::string&, void*) {}

Result<std::string> extract(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail(uncoded, "the PDF is too large");
  poppler::set_debug_error_function(ignore_reader_message, nullptr);
  // The document reads from `bytes` in place for as long as it lives.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()), "", ""));
  if (!document) return fail(uncoded, "the PDF could not be read");
  // unlock() answers whether the document is still locked.
  if (document->is_locked() && document->unlock("", "")) return fail(uncoded, "the PDF needs a password");

  BoundedTextWriter writer;
  const int pages = document->pages();
  for (int index = 0; index < pages; ++index) {
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) return fail(uncoded, "a page of the PDF could not be read");
    const poppler::byte_array text =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    if (index > 0) TRY(writer.write("\n\n"));
    TRY(writer.write(std::string_view(text.data(), text.size())));
  }
  return std::move(writer).take();
}

Result<std::string> read_pdf_text(std::string_view bytes) {
  // The reader is a library boundary: nothing it throws may leave this function.
  try {
    return extract(bytes);
  } catch (const std::exception& error) {
    return fail(uncoded, std::string("the PDF could not be read: ") + error.what());
  } catch (...) {
    return fail(uncoded, "the PDF could not be read");
  }
}

}  // namespace
}  // namespace corvalune::document_conversion

// The module's one exported symbol (see pdf_text).
extern "C" __attribute__((visibility("default"))) void corvalune_pdf_reader_text_v1(
    const char* data, std::size_t size, corvalune::Result<std::string>* out) {
  static_assert(
      std::is_same_v<decltype(&corvalune_pdf_reader_text_v1), corvalune::document_conversion::PdfReaderEntry>);
  *out = corvalune::document_conversion::read_pdf_text(std::string_view(data, size));
}
