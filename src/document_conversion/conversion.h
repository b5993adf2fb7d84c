#pragma once
// The document conversion mode: `corvalune --corvalune-convert-document <input> <output>` turns a
// document that the user attached (txt, md, pdf, docx, xlsx) into text or Markdown in a new file. The
// application runs it as a child process so that a hostile or broken document can only take down the
// child. The mode prints nothing, whatever happens; its exit status is the whole answer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::document_conversion {

inline constexpr std::string_view kConvertFlag = "--corvalune-convert-document";
inline constexpr std::uint64_t kMaxInputBytes = 20'971'520;  // 20 MiB
inline constexpr std::size_t kMaxTextBytes = 524'288;        // 512 KiB
inline constexpr int kStatusWritten = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusTimedOut = 2;  // the mode's own wall-clock deadline passed

// Runs the mode. `args` are the arguments after the program: the flag, the input and the output path.
// Silences standard output and error for the rest of the process first. CORVALUNE_CONVERSION_CPU_SECONDS
// and CORVALUNE_CONVERSION_WALL_SECONDS in `environment` may only shorten the processor budget and the
// wall-clock deadline (tests).
int run_conversion_mode(std::span<const std::string> args, const base::Environment& environment);

// The steps of the mode, without touching standard output or error.
// The part of the input's final component after its last dot; none for "..", a name without a dot,
// or a name whose only dot is its first character (".pdf"), or when that part is not valid UTF-8.
std::optional<std::string> extension_of(const std::filesystem::path& input);
// The whole input: a regular file of at most kMaxInputBytes, read so that growth during the read is seen.
Result<std::string> read_input(const std::filesystem::path& input);
// The text of `bytes` by the extension (compared after ASCII lower-casing): at most kMaxTextBytes and
// not only white space.
Result<std::string> convert_bytes(std::string_view extension, std::string_view bytes);
// Extension, read, convert, then write the text to `output`, which must not exist yet.
Result<void> convert_file(const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace corvalune::document_conversion
