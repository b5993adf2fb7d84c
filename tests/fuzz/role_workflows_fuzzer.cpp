// The role workflows' stored and imported texts: the first byte picks the reader, the rest is the text. A
// graph read is written back to the same graph; a save command's definition, a run's recorded steps and
// an automation read or fail cleanly, and the action gate judges any analysis output without failing.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "role_workflows/automations.h"
#include "role_workflows/graph.h"
#include "role_workflows/runner.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_role_workflows {

namespace rw = corvalune::role_workflows;

void graph_round_trip(const rw::Graph& graph) {
  const auto text = rw::graph_to_text(graph);
  if (!text) return;  // over the size limit
  const auto again = rw::parse_graph_text(*text);
  if (!again || !(*again == graph)) __builtin_trap();
}

}  // namespace fuzz_role_workflows

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_role_workflows;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (const auto graph = rw::parse_graph_text(text)) graph_round_trip(*graph);
      break;
    case 1:
      if (const auto steps = rw::parse_steps_text(text))
        if (const auto written = rw::steps_to_text(*steps)) {
          const auto again = rw::parse_steps_text(*written);
          if (!again || *again != *steps) __builtin_trap();
        }
      break;
    default: {
      const auto value = corvalune::base::json::parse(text);
      if (!value) break;
      if (data[0] % 4 == 2) {
        if (const auto definition = rw::read_definition(*value)) graph_round_trip(definition->graph);
        (void)rw::parse_graph_value(*value);
      } else {
        (void)rw::read_automation(*value);
        (void)rw::analysis_gate(*value);
      }
      break;
    }
  }
  return 0;
}
