#include "discover/planning_reply.h"

#include "discover/reply_schemas.h"

namespace corvalune::discover {
namespace {

// A balanced object is read as it is: closing it early would turn a refused object (a key given twice)
// into an accepted prefix. Only a reply that never closes is repaired.
void add_with_repair(std::vector<std::string>& out, std::string_view reply) {
  if (auto object = first_json_object(reply)) {
    out.push_back(std::move(*object));
    return;
  }
  std::string text(reply.substr(reply.find('{')));
  auto closed = truncated_json_cut_points(text);
  out.push_back(std::move(text));
  if (closed) out.push_back(std::move(*closed));
}

}  // namespace

std::vector<std::string> reply_candidates(std::string_view reply) {
  std::vector<std::string> out;
  if (reply.find('{') == std::string_view::npos) return out;
  add_with_repair(out, reply);
  std::string unescaped;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '\\' && i + 1 < reply.size() && reply[i + 1] == '"') continue;
    unescaped += reply[i];
  }
  if (unescaped != reply && unescaped.find('{') != std::string::npos) add_with_repair(out, unescaped);
  return out;
}

}  // namespace corvalune::discover
