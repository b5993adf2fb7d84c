#pragma once
// Whether a Discover research run is active now: workflow runs wait while one is. What the run queue asks
// for among the shared services; Discover's side answers it.

#include <functional>
#include <utility>

namespace corvalune::role_workflows {

class ResearchActivity {
 public:
  explicit ResearchActivity(std::function<bool()> active) : active_(std::move(active)) {}
  bool active() const { return active_(); }

 private:
  std::function<bool()> active_;
};

}  // namespace corvalune::role_workflows
