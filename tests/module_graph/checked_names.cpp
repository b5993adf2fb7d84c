// Compiled by ctest two ways: as it is, and with WRONG_NAME, which must not compile (a name the module's
// line does not provide), with the check's own sentence.

#include <string_view>

#include "base/component.h"

namespace {

constexpr corvalune::base::ModuleGraph kGraph{.module = "demo", .provides = {"demo", "demo_window"}};

#if defined(WRONG_NAME)
constexpr std::string_view kName = kGraph.name("dmeo");
#else
constexpr std::string_view kName = kGraph.name("demo_window");
static_assert(kName == "demo_window");
#endif

}  // namespace
