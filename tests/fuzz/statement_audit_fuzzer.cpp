// Fuzzes the timeline and statement-status reply readers, the host's date reading and what the
// statement audit does with what it reads. The first byte picks the reader; the rest is the input.
// Readers must read or fail cleanly; a period never has two open sides or an empty range; a temporal
// view and its checked form are JSON the host can read back; and a whole audit over a fixed exchange,
// with the rest of the input cut at "\n--\n" into the replies of successive stages, must end without
// fault and ask at most four stages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "discover/dialogue_graph/dialogue_run.h"
#include "discover/dialogue_graph/periods.h"
#include "discover/dialogue_graph/source_status.h"
#include "discover/dialogue_graph/statement_audit.h"
#include "discover/dialogue_graph/timeline.h"
#include "fuzz/reply_script.h"

namespace {

using namespace corvalune;
namespace dg = discover::dialogue_graph;

// Each stage gets the next reply of the script, as written or from its first "{".
class ScriptedAuditRun final : public dg::DialogueRun {
 public:
  explicit ScriptedAuditRun(std::string_view script) : script_(script) {}
  bool ask(const dg::StageRequest&, const dg::ReplyCandidate& accept) override {
    ++calls_;
    const auto next = script_.next();
    if (!next) return false;
    const std::string_view reply = *next;
    if (accept(reply)) return true;
    const auto brace = reply.find('{');
    return brace != std::string_view::npos && brace > 0 && accept(reply.substr(brace));
  }
  store::StoreHandle* store() override { return nullptr; }
  std::optional<std::int64_t> memory_source_revision() const override { return std::nullopt; }
  std::string model_descriptor() const override { return "fuzz:model"; }
  std::int64_t run_id() const override { return 1; }
  std::int64_t question_time() const override { return 1743588000; }
  std::int32_t utc_offset() const override { return 7200; }
  std::uint32_t model_calls() const override { return calls_; }

 private:
  fuzz::ReplyScript script_;
  std::uint32_t calls_ = 0;
};

dg::PacketTurn fuzz_turn(std::string id, std::int64_t recorded_at, std::string text, bool candidate) {
  dg::PacketTurn turn;
  turn.id = std::move(id);
  turn.session_id = 7;
  turn.recorded_at = recorded_at;
  turn.stable_id = "s" + turn.id;
  turn.source = "system";
  turn.text = std::move(text);
  turn.contains_candidate = candidate;
  return turn;
}

const dg::TurnPacket& fuzz_packet() {
  static const dg::TurnPacket packet{
      {fuzz_turn("T1", 1741002000, "The budget is 40k from 1 January 2025.", true),
       fuzz_turn("T2", 1741002000, "Agreed, 40k.", true),
       fuzz_turn("T3", 1743377400, "From April the 40k figure is cancelled; we plan 45k next month.", true)},
      {{"T1", "T2", "earlier_visible_turn"}},
      {{7, "Budget"}}};
  return packet;
}

const dg::SupportingExchange& fuzz_exchange() {
  static const dg::SupportingExchange exchange{"value: 40k", {"T1", "T2", "T3"}, {"T1"}, "statement", "40k", 7};
  return exchange;
}

void check_period(const dg::periods::Period& period) {
  if (!period.start && !period.end) std::abort();
  if (period.start && period.end && *period.start >= *period.end) std::abort();
}

void dates(std::string_view text) {
  const auto reference = *dg::periods::make_date(2025, 3, 9);
  if (auto period = dg::periods::resolve_date_expression(text, reference)) check_period(*period);
  const auto mentions = dg::periods::find_calendar_mentions(text, reference);
  for (const auto& mention : mentions) {
    if (mention.start >= mention.end || mention.end > text.size()) std::abort();
    check_period(mention.period);
  }
  dg::periods::MentionWalk walk{mentions, 0, dg::periods::Period{reference, std::nullopt}};
  while (dg::periods::calendar_mentions_next(walk)) {
  }
}

void view(std::string_view text) {
  auto claims = dg::timeline::ClaimsSelection::from_json(text);
  auto links = dg::timeline::LinksSelection::from_json(text);
  dg::timeline::TimelineState state;
  if (claims) state.claims = claims->claims;
  if (links) state.relations = links->relations;
  const auto& packet = fuzz_packet();
  const auto built = dg::timeline::extract_claims(packet.turns, fuzz_exchange(), &state, 0, 7200);
  const auto checked = dg::timeline::checked_view_text(built);
  auto again = base::json::parse(checked);
  if (!again) std::abort();
  (void)dg::timeline::checked_claim_ids(again->value("claims", nlohmann::json::array()));
}

void audit(std::string_view script, const dg::StateContract& contract) {
  ScriptedAuditRun run(script);
  (void)dg::audit_statement_status(run, fuzz_packet(), fuzz_exchange(), contract, 1);
  if (run.model_calls() > 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)dg::timeline::ClaimsSelection::from_json(text);
      break;
    case 1:
      (void)dg::timeline::LinksSelection::from_json(text);
      break;
    case 2:
    case 3: {
      auto value = base::json::parse(text);
      if (!value) break;
      if (data[0] % 8 == 2) {
        (void)dg::source_status::StatusSelection::from_value(*value);
      } else if (auto canonical = dg::source_status::CanonicalSelection::from_value(*value)) {
        (void)canonical->converted();
      }
      break;
    }
    case 4:
      dates(text);
      break;
    case 5:
      view(text);
      break;
    case 6:
      audit(text, {"factual", "", "current", "this month", "fact"});
      break;
    default:
      audit(text, {"agreed", "agreed", "unspecified", "", "unspecified"});
      break;
  }
  return 0;
}
