// A summary answer of the local model, read under a template's headings: the first byte picks a built-in
// template and whether the answer is a part's (turn labels T1… stand for the part's transcript rows) or the
// final pass's (only the parts' references are kept), the rest is the answer. Every section keeps its cap,
// the loose list at most six points, no point is empty or padded with white space, a UTF-8 answer gives
// UTF-8 points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "summary/final_text.h"
#include "summary/templates.h"

namespace fuzz_summary_reply {

namespace sf = corvalune::summary_final;

void check_point(const std::string& point, bool utf8) {
  if (point.empty()) __builtin_trap();
  if (corvalune::base::trim(point).size() != point.size()) __builtin_trap();
  if (utf8 && !corvalune::base::is_valid_utf8(point)) __builtin_trap();
}

}  // namespace fuzz_summary_reply

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sf = corvalune::summary_final;
  if (size < 1) return 0;
  const auto& templates = corvalune::summary_templates::builtin_templates();
  const auto& chosen = templates[(data[0] >> 1) % templates.size()];
  const bool part = (data[0] & 1) != 0;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  // A part's labels T1…T4 stand for these rows; the final pass keeps only the references the parts made.
  const std::vector<std::int64_t> turns = {101, 102, 103, 104};
  const std::vector<std::int64_t> accepted = {102, 205};
  const auto points = part ? sf::parse_reply(answer, chosen.sections, turns, {})
                           : sf::parse_reply(answer, chosen.sections, {}, accepted);
  const bool utf8 = corvalune::base::is_valid_utf8(answer);
  if (points.sections.size() != chosen.sections.size() || points.loose.size() > 6) __builtin_trap();
  std::vector<std::string> all = points.loose;
  for (std::size_t i = 0; i < chosen.sections.size(); ++i) {
    if (points.sections[i].size() > chosen.sections[i].cap) __builtin_trap();
    all.insert(all.end(), points.sections[i].begin(), points.sections[i].end());
  }
  for (const auto& extra : points.extra) all.insert(all.end(), extra.points.begin(), extra.points.end());
  for (const auto& point : all) fuzz_summary_reply::check_point(point, utf8);
  // What is stored is the points written back as Markdown, their references collected.
  (void)sf::render_summary(points, chosen.sections);
  (void)sf::collect_references(all);
  return 0;
}
