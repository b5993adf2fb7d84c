// Fuzzes the dialogue stages' reply readers and what the host does with what they read. The first byte
// picks the reader; the rest is the reply. Readers must read or fail cleanly; a stored claim payload that
// reads must write back to the same record; and the whole verification of two fixed candidates, with the
// rest of the input cut at "\n--\n" into the replies of successive stages, must end without fault and
// keep its exchange within its bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "discover/dialogue_graph/dialogue_run.h"
#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/packet.h"
#include "discover/dialogue_graph/replies.h"
#include "discover/dialogue_graph/verification.h"
#include "fuzz/reply_script.h"
#include "memory/proposal.h"

namespace {

using namespace corvalune;
namespace dg = discover::dialogue_graph;

// Each stage gets the next reply of the script; the reply is read the way a run reads it.
class ScriptedRun final : public dg::DialogueRun {
 public:
  explicit ScriptedRun(std::string_view script) : script_(script) {}
  // The reply as written, else from its first "{" (the run's fuller reading is fuzzed on its own).
  bool ask(const dg::StageRequest&, const dg::ReplyCandidate& accept) override {
    const auto next = script_.next();
    if (!next) return false;
    const std::string_view reply = *next;
    if (accept(reply)) return true;
    const auto brace = reply.find('{');
    return brace != std::string_view::npos && brace > 0 && accept(reply.substr(brace));
  }
  store::StoreHandle* store() override { return nullptr; }
  std::optional<std::int64_t> memory_source_revision() const override { return 1; }
  std::string model_descriptor() const override { return "fuzz:model"; }
  std::int64_t run_id() const override { return 1; }
  std::int64_t question_time() const override { return 1741000000; }
  std::int32_t utc_offset() const override { return 3600; }
  std::uint32_t model_calls() const override { return 0; }

 private:
  fuzz::ReplyScript script_;
};

dg::SourcePassage passage(std::vector<std::string> texts) {
  dg::SourcePassage out{"E1", 7, 1741000000, "Crate order", {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    out.rows.push_back(dg::SourceRow{"r" + std::to_string(i), "system",
                                     i % 2 ? "Tomás" : std::optional<std::string>(), at * 1000,
                                     (at + 1) * 1000, 0, 3, texts[i]});
  }
  return out;
}

void verify(std::string_view script, const std::vector<std::string>& texts, std::string_view candidate) {
  const dg::SourcePassage passages[] = {passage(texts)};
  const auto packet = dg::build_turn_packet(passages, candidate);
  if (!packet) std::abort();
  ScriptedRun run(script);
  const auto exchange = dg::verify_dialogue_candidate(run, *packet, candidate);
  if (exchange && (exchange->text.size() > dg::kExchangeTextLimit || exchange->candidate != candidate))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0:
      (void)dg::FactSelection::from_json(text);
      break;
    case 1:
      (void)dg::QuestionWitness::from_json(text);
      break;
    case 2:
      (void)dg::ReplyPropositions::from_json(text);
      break;
    case 3:
      (void)dg::QuestionConfirmation::from_json(text);
      break;
    case 4:
      (void)dg::EventSelection::from_json(text);
      break;
    case 5:
      (void)dg::parse_relation_selection(text);
      break;
    case 6:
      (void)dg::parse_request_witness(text);
      break;
    case 7:
      (void)dg::ClaimAlignmentReply::deserialize(text);
      break;
    case 8: {
      auto proposal = memory::Proposal::from_json(text);
      if (!proposal) break;
      (void)memory::validate_proposal(*proposal);
      auto written = proposal->to_json();
      if (!written) break;  // text that is not UTF-8 is refused when written, never stored
      auto again = memory::Proposal::from_json(*written);
      if (!again || !(*again == *proposal)) std::abort();
      break;
    }
    case 9:
      verify(text, {"Did we agree on forty crates?", "Yes, we did.", "Good, I will order them."},
             "forty crates");
      break;
    default:
      verify(text, {"We need crates.", "Forty crates by Friday.", "Forty, agreed.", "Fine."}, "Forty");
      break;
  }
  return 0;
}
