#pragma once
// One chosen file as the application takes it in: its name, its bytes and its Markdown. Markdown and text
// files are their own Markdown; PDF, DOCX and XLSX are converted by the program's own conversion mode in
// a child process with an empty environment and a time limit, so a hostile document can only take down
// the child.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvalune::base {
class Environment;
}

namespace corvalune::document_conversion {

struct ImportedDocument {
  std::string name;      // the file name, or "Document" when it is not UTF-8
  std::string original;  // the file's bytes
  std::string markdown;
};

struct ImportSetup {
  std::filesystem::path program;    // the running executable (its conversion mode)
  std::filesystem::path work_root;  // where a private working folder is made for one conversion
  std::chrono::milliseconds time_limit{60'000};
};

Result<ImportedDocument> import_document(const std::filesystem::path& path, const ImportSetup& setup);
// A file chosen in this program: converted by the running executable, in a working folder under the
// model folder of `environment`.
Result<ImportedDocument> import_chosen_document(const std::filesystem::path& path,
                                                const base::Environment& environment);

}  // namespace corvalune::document_conversion
