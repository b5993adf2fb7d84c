/*
 * Takes in one chosen file by checking its extension, reading it within a size bound and then
 * choosing one of two routes. Text formats are checked and used as they are, while the others go
 * through a private folder to a child process that runs the conversion mode, whose exit status and
 * output file are turned into Markdown or an error. The error texts are mostly worded for the
 * user, and the child's own reasons for failing never arrive here, since it reports a status only.
 */
#include "document_conversion/import.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/environment.h"
#include "base/random.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "document_conversion/conversion.h"
#include "platform/app_paths.h"
#include "platform/run_program.h"

namespace corvalune::document_conversion {
namespace {

constexpr std::string_view kConverterFailedText = "The document converter could not start.";

Result<std::string> convert_in_child(const std::string& bytes, const std::string& extension,
                                     const ImportSetup& setup) {
  if (setup.program.empty()) return fail(uncoded, std::string(kConverterFailedText));
  // The random suffix gives each conversion its own folder, so two running at once do not meet in
  // the same input and output files.
  const std::string suffix = TRY(base::random_hex(16));
  const std::filesystem::path folder = setup.work_root / ("document-import-" + suffix);
  TRY(platform::make_private_folder(folder));
  // Declared once the folder exists, so every return from here on removes it with both files. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  struct Remover {
    std::filesystem::path folder;
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remover{folder};
  // The child picks its reader by this extension. The output is only named here, because
  // convert_file needs a path that does not exist yet.
  const auto input = folder / ("input." + extension);
  const auto output = folder / "output.md";
  {
    // The inner scope closes the file before the child starts, and the flush brings out write
    // errors that buffering would otherwise hide.
    std::ofstream file(input, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) return fail(uncoded, "could not write the document for conversion");
  }
  platform::ProgramRun run;
  run.program = setup.program;
  // run_conversion_mode expects exactly these three arguments, the flag included, and fails on any
  // other count.
  run.arguments = {std::string(kConvertFlag), input.string(), output.string()};
  run.time_limit = setup.time_limit;
  run.poll_interval = std::chrono::milliseconds(100);
  const auto outcome = platform::run_program(run);
  if (!outcome) return fail(uncoded, std::string(kConverterFailedText));
  // With the default limits the child's own 45-second deadline passes before the 60 seconds
  // allowed here, so a slow document normally shows up as kStatusTimedOut; both cases give the
  // same message.
  if (outcome->end == platform::ProgramEnd::timed_out || outcome->exited_with(kStatusTimedOut))
    return fail(uncoded, "Conversion took too long. Try a smaller file.");
  if (outcome->end == platform::ProgramEnd::wait_failed)
    return fail(uncoded, "Document conversion failed. Try another file.");
  if (!outcome->exited_with(kStatusWritten)) {
    return fail(uncoded, 
        "This file could not be converted. For scanned PDFs, export a text-based PDF or Markdown and retry.");
  }
  std::ifstream file(output, std::ios::binary);
  if (!file) return fail(uncoded, "could not open the converted document");
  // One byte over the limit tells a full text from an oversized one: 524,288 bytes pass, while
  // anything longer fills all 524,289 and is refused.
  std::string text(kMaxTextBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxTextBytes)
    return fail(uncoded, "This document contains too much text. Split it into smaller files.");
  if (!base::is_valid_utf8(text)) return fail(uncoded, "stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<ImportedDocument> import_document(const std::filesystem::path& path, const ImportSetup& setup) {
  const auto found = extension_of(path);
  // Lower-casing lets "REPORT.PDF" through as "pdf"; a name without an extension becomes empty and
  // is refused before the file is opened.
  const std::string extension = found ? base::ascii_lower(*found) : "";
  if (extension != "pdf" && extension != "docx" && extension != "xlsx" && extension != "md" &&
      extension != "txt") {
    return fail(uncoded, "Choose a PDF, DOCX, XLSX, Markdown or text file.");
  }
  // Checked and read on one descriptor, with the size bound applied while it is read.
  auto read = base::read_regular_file(path, kMaxInputBytes);
  if (!read) {
    switch (read.error().code) {
      case base::FileRefusal::not_regular:
        return fail(uncoded, "Choose a regular file.");
      case base::FileRefusal::too_large:
        return fail(uncoded, "Choose a file smaller than 20 MB.");
      case base::FileRefusal::missing:
      case base::FileRefusal::unreadable:
        return fail(uncoded, "The selected file could not be read.");
    }
  }
  std::string bytes = std::move(*read);

  ImportedDocument document;
  const std::string name = path.filename().string();
  document.name = !name.empty() && base::is_valid_utf8(name) ? name : "Document";
  if (extension == "md" || extension == "txt") {
    // A NUL byte is valid UTF-8, so it needs its own test.
    if (!base::is_valid_utf8(bytes) || bytes.find('\0') != std::string::npos) return fail(uncoded, "Use a UTF-8 text file.");
    document.markdown = bytes;
  } else {
    document.markdown = TRY(convert_in_child(bytes, extension, setup));
  }
  // Moved last, because both routes above still read `bytes`.
  document.original = std::move(bytes);
  return document;
}

Result<ImportedDocument> import_chosen_document(const std::filesystem::path& path,
                                                const base::Environment& environment) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto cache = platform::model_dir(environment);
  if (!cache) return fail(cache.error());
  // When the link cannot be read, the empty program makes only the PDF, DOCX and XLSX route fail;
  // Markdown and text files are still imported.
  return import_document(path,
                         ImportSetup{.program = error ? std::filesystem::path() : self, .work_root = *cache});
}

}  // namespace corvalune::document_conversion
