#pragma once
// The revision of a state a page both asks for and is told about. The host runs commands side by side and
// pushes changes as they happen, so a command's reply can reach the page after the push of a change that
// followed it; each reply and push carries the state's revision, and the page keeps the newest it saw.
//
// The order of the two steps is what makes the number honest, whatever lock the state itself lives under:
// a change is made first and counted after (and told after that), and a view reads the number first and the
// state after. A view numbered N then holds every change up to N (perhaps a later one too), so the view of
// the highest number a page was given holds the latest change, and an older view never outnumbers it.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace corvalune::base {

// The member every such reply and push carries the revision in.
inline constexpr std::string_view kStateRevisionMember = "state_revision";

class StateRevision {
 public:
  // Counts a change that has been made; the new revision.
  std::uint64_t changed() noexcept { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // The revision a view is about to read the state at.
  std::uint64_t current() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace corvalune::base
