// Compiled by ctest three ways: as it is, and with one of WRONG_NEED or WRONG_NAME, which must not compile
// (a misspelt need or a name the module's line does not provide), with the check's own sentence.

#include <string_view>

#include "base/component.h"

namespace {

constexpr corvalune::base::ModuleGraph kGraph{
    .module = "demo", .provides = {"demo"}, .needable = {"demo", "settings", "store"}};

#if defined(WRONG_NEED)
constexpr corvalune::base::ComponentNames kNeeds = kGraph.needs({"store", "setings"});
#elif defined(WRONG_NAME)
constexpr std::string_view kName = kGraph.name("dmeo");
#else
constexpr corvalune::base::ComponentNames kNeeds = kGraph.needs({"settings", "store"});
constexpr std::string_view kName = kGraph.name("demo");
static_assert(kNeeds.size() == 2 && kNeeds[0] == "settings" && kName == "demo");
#endif

}  // namespace
