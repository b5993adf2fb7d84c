// The local model's replies read outside Chats: the first byte picks the reader, the second (where it
// matters) the record or the batch size, the rest is the reply. Every reader reads or fails cleanly, and
// what it reads holds its promises: the follow-up stages' records through their recovery steps, the
// translations (one per segment, each id once, trimmed, never empty), the meeting-continuity checks'
// booleans (alone, and as the invitation checks ask them in turn), memory enrichment's facts (at most eight, each with its candidate text), and workflow
// analysis's statement kinds and verdicts.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz/script_model_client.h"
#include "meeting_continuity/checks.h"
#include "meeting_continuity/judgement.h"
#include "meeting_followups/reply.h"
#include "memory_enrichment/facts.h"
#include "translation/run.h"
#include "workflow_analysis/analysis.h"
#include "workflow_analysis/statements.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_model_replies {

namespace mf = corvalune::meeting_followups;

template <class Read>
void followup(std::string_view reply, Read&& read) {
  using Record = typename decltype(read(std::string_view()))::value_type;
  (void)mf::read_typed_reply<Record>(reply, read);
}

void followups(std::uint8_t pick, std::string_view reply) {
  switch (pick % 18) {
    case 0: return followup(reply, mf::read_selected);
    case 1: return followup(reply, mf::read_extract);
    case 2: return followup(reply, mf::read_binding);
    case 3: return followup(reply, mf::read_clause);
    case 4: return followup(reply, mf::read_intent);
    case 5: return followup(reply, mf::read_actor);
    case 6: return followup(reply, mf::read_timing);
    case 7: return followup(reply, mf::read_time);
    case 8: return followup(reply, mf::read_field_audit);
    case 9: return followup(reply, mf::read_change);
    case 10: return followup(reply, mf::read_proposals);
    case 11: return followup(reply, mf::read_plan);
    case 12: return followup(reply, mf::read_edit_contract);
    case 13: return followup(reply, mf::read_equivalence);
    case 14: return followup(reply, mf::read_merge_audit);
    case 15: return followup(reply, mf::read_duplicate);
    case 16: return followup(reply, mf::read_support_relation);
    default: return followup(reply, mf::read_request_audit);
  }
}

void translations(std::uint8_t count, std::string_view reply) {
  std::vector<corvalune::translation::Segment> items;
  for (std::size_t i = 0; i < 1U + count % 2U; ++i)
    items.push_back({"s" + std::to_string(i + 1), i == 0 ? "Guten Morgen zusammen" : "Wir beginnen", true});
  const auto done = corvalune::translation::check_reply(reply, items);
  if (!done) return;
  if (done->size() != items.size()) __builtin_trap();
  std::set<std::string> seen;
  for (const auto& [id, text] : *done) {
    if (!seen.insert(id).second || (id != "s1" && id != "s2")) __builtin_trap();
    if (text.empty() || text != corvalune::base::trim(text)) __builtin_trap();
  }
}

void facts(std::string_view reply) {
  const auto read = corvalune::memory_enrichment::read_facts_reply(reply);
  if (!read) return;
  if (read->size() > corvalune::memory_enrichment::kFactsPerWindow) __builtin_trap();
  for (const auto& fact : *read)
    if (!fact.is_object() || !fact.contains("candidate") || !fact.at("candidate").is_string()) __builtin_trap();
}

void analysis(std::uint8_t count, std::string_view reply) {
  namespace wa = corvalune::workflow_analysis;
  if (const auto kinds = wa::read_kinds_reply(reply)) {
    if (kinds->empty() || kinds->size() > wa::kStatementKindNames.size()) __builtin_trap();
  }
  const std::size_t batch = 1 + count % 8;
  if (const auto verdicts = wa::read_verdicts(reply, batch)) {
    if (verdicts->size() != batch) __builtin_trap();
    for (const auto& verdict : *verdicts)
      if (verdict != "support" && verdict != "outside" && verdict != "uncertain") __builtin_trap();
  }
}

}  // namespace fuzz_model_replies

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_model_replies;
  if (size < 2) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 5) {
    case 0:
      followups(data[1], reply);
      break;
    case 1:
      translations(data[1], reply);
      break;
    case 2: {
      namespace mc = corvalune::meeting_continuity;
      (void)mc::read_boolean_reply(reply, data[1] % 2 ? "matches" : "conflict");
      // The invitation checks ask twice; the replies are the input cut at "\n--\n".
      corvalune::fuzz::ScriptModelClient model(reply);
      mc::BriefingMeeting meeting;
      meeting.key = "k1";
      meeting.title = "Weekly planning";
      meeting.description = "Join: https://meet.example.org/abc";
      (void)mc::invitation_checks(model, meeting, "- Budget");
      break;
    }
    case 3:
      facts(reply);
      break;
    default:
      analysis(data[1], reply);
      break;
  }
  return 0;
}
