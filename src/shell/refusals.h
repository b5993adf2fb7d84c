#pragma once
// The shell's own refusals of a page's call, with the codes a page tells them apart by; the command's
// name fills the sentence, so a page translates the refusal by its template.

#include <string>
#include <string_view>

#include "base/sentence.h"
#include "command/call.h"

namespace corvalune::shell {

inline constexpr base::SentenceKey kNotAllowedByAcl = "Command {0} not allowed by ACL";
inline constexpr std::string_view kNotAllowedByAclCode = "window_not_allowed";
inline constexpr base::SentenceKey kCommandNotFound = "Command {0} not found";
inline constexpr std::string_view kCommandNotFoundCode = "command_not_found";

// A refusal as the page receives it: its code, its English and its sentence.
inline command::CommandError shell_refusal(std::string_view code, base::Sentence said) {
  command::CommandError error(std::string(code), said.text());
  error.sentence = std::move(said);
  return error;
}

}  // namespace corvalune::shell
