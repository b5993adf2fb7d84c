#pragma once
// What the model's users ask of Discover: the run a provider or model change waits for, and whether a
// research run is active (workflow runs wait while one is). The application shares it; Discover fills it
// as its view is built. Unfilled (before that, or without Discover) no run is held and none is active.

#include <functional>
#include <optional>
#include <string>

namespace corvalune::language_model {

struct DiscoverProbe {
  // The id of the run in progress, "starting" for a start that holds only its reservation, none when idle.
  std::function<std::optional<std::string>()> holder;
  // Whether a research run is active now (a start still holding only its reservation is not).
  std::function<bool()> research_active;

  std::optional<std::string> run_holding() const { return holder ? holder() : std::nullopt; }
  bool research_running() const { return research_active && research_active(); }
};

}  // namespace corvalune::language_model
