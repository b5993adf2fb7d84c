// Fuzzes the replies of Discover's planning stages (the plan, the answer-kind, subject and speaker audits,
// the speaker review, the contract and its core) and of the chat scope. The first byte picks the reader;
// the rest is the reply. Every reader must read or fail cleanly, and read the same reply the same way
// twice. What the host then accepts of a read reply holds its promises: a valid contract has one decision
// per branch, a speaker review maps exactly the proposals, and a scope reply names only nominated cards,
// each once, and asks a clarification with a prompt and never exactly one choice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discover/controller/chat_scope.h"
#include "discover/planning/answer_audits.h"
#include "discover/planning/binding_audits.h"
#include "discover/planning/contract_planner.h"
#include "discover/planning/plan_reply.h"

namespace fuzz_planning_reply {

using namespace corvalune;
namespace d = discover;

constexpr std::string_view kQuestion = "Did Priya agree the launch date for Project Aurora with Malik?";

// Reads the reply twice: a reader that keeps state between calls, or reads past its input, shows here.
template <class Read>
auto read_twice(Read read, std::string_view reply) {
  auto first = read(reply);
  auto second = read(reply);
  if (first.has_value() != second.has_value()) std::abort();
  if (!first.has_value() && first.error() != second.error()) std::abort();
  return first;
}

void check_speaker_audit(std::string_view reply) {
  auto decisions = read_twice(d::parse_speaker_audit_reply, reply);
  if (!decisions) return;
  const std::uint64_t listed[] = {0, 1};
  if (d::speaker_audit_valid(kQuestion, listed, *decisions) && decisions->size() != 2) std::abort();
}

void check_speaker_review(std::string_view reply) {
  auto decisions = read_twice(d::parse_speaker_review_reply, reply);
  if (!decisions) return;
  const std::string proposals[] = {"B1", "B3"};
  const auto map = d::speaker_review_map(proposals, *decisions);
  if (!map) return;
  if (map->size() != 2 || !map->contains("B1") || !map->contains("B3")) std::abort();
}

void check_contract(std::string_view reply) {
  auto decisions = read_twice(d::parse_contract_reply, reply);
  if (decisions && d::contract_decisions_valid(*decisions, 2, kQuestion) && decisions->size() != 2) std::abort();
}

void check_contract_core(std::string_view reply) {
  auto decisions = read_twice(d::parse_contract_core_reply, reply);
  if (decisions && d::core_decisions_valid(*decisions, 3) && decisions->size() != 3) std::abort();
}

std::vector<d::RecordingCard> fixture_cards() {
  std::vector<d::RecordingCard> cards(3);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    cards[i].id = "R" + std::to_string(i + 1);
    cards[i].title = "Launch sync " + std::to_string(i + 1);
    cards[i].session_id = static_cast<std::int64_t>(10 + i);
    cards[i].started_at = 1741002000 + static_cast<std::int64_t>(i) * 86400;
  }
  return cards;
}

void check_scope(std::string_view reply) {
  auto scope = read_twice(d::parse_scope_reply, reply);
  if (!scope) return;
  const auto cards = fixture_cards();
  const d::MatchedRecordings matched = {10, 12};  // R1 and R3
  if (auto ids = d::check_scope_cards(scope->recordings, cards, matched)) {
    if (ids->size() > d::kMostTargetedRecordings) std::abort();
    std::set<std::int64_t> seen;
    for (auto id : *ids)
      if (!matched.contains(id) || !seen.insert(id).second) std::abort();
  }
  if (auto clarification = d::validate_scope_reply(*scope, cards, matched, 3600)) {
    const auto choices = clarification->choices.size();
    if (choices == 1 || choices > d::kMostTargetedRecordings || clarification->prompt.empty()) std::abort();
  }
}

}  // namespace fuzz_planning_reply

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = fuzz_planning_reply;
  namespace d = corvalune::discover;
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)f::read_twice(d::parse_plan_reply, reply);
      break;
    case 1:
      (void)f::read_twice(d::parse_answer_kind_audit, reply);
      break;
    case 2:
      (void)f::read_twice(d::parse_subject_audit_reply, reply);
      break;
    case 3:
      f::check_speaker_audit(reply);
      break;
    case 4:
      f::check_speaker_review(reply);
      break;
    case 5:
      f::check_contract(reply);
      break;
    case 6:
      f::check_contract_core(reply);
      break;
    case 7:
      f::check_scope(reply);
      break;
  }
  return 0;
}
