// Every cast to void in caught() drops a failure unseen; none in passed() does.
#include "base/result.h"

// The returned Result is nodiscard, so ignoring it without a cast draws a warning.
Result<int> reload(int slot);
Result<std::vector<int>> Manager::fetch_all(int slot) { return {}; }
// Returns a plain bool, so casting refresh(1) to void loses no Result.
bool refresh(int slot);

void Manager::caught() {
  (void)state_.try_with_locked([&](State& state) { state.slots.clear(); });
  (void) state_->try_with_locked_const(
      [&](const State& state) { return state.slots.size(); });
  // The named cast discards the Result just as the C-style one does.
  static_cast<void>(state_.try_with_locked([](State& state) { state.open = false; }));
  (void)reload(2);
  (void)fetch_all(1);
  (void)std::exchange(held_, nullptr), (void)reload(3);
}

void Manager::passed(void) {
  // The Result is handed over together with a reason instead of being cast away.
  base::ignore_failure(state_.try_with_locked([](State& state) { state.open = true; }), "a poisoned state answers it");
  // (void)state_.try_with_locked([](State& state) { state.open = true; });
  (void)state_.with_locked([](State& state) { return state.open; });
  // Here the cast is mere text inside a literal.
  const char* text = "(void)state_.with_locked(f);";
  const char* raw = R"((void)reload(1);)";
  (void)refresh(1);
  (void)TRY(reload(4));
  (void)!write(fd, &one, 1);
  (void)text;
  static_cast<void>(raw);
}
