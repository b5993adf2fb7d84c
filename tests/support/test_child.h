#pragma once
// A test that needs a second process of its own (one killed in the middle of its work) starts this very
// test program again, for that test alone, and tells it by its environment which part to play. A child
// made by fork alone would go on from a copy of a process whose other threads are gone, which the thread
// sanitizer cannot follow: started anew, the child is a program of its own, checked like any other.
//
//   CORVALUNE_TEST_CHILD("run-worker", run_worker_until_killed);   // beside the test: void(const std::string&)
//   TestChild child = start_test_child("run-worker", folder.string()); // in the test
//
// The test program's main runs the child's function before any test or fixture is set up, so the child
// holds only what it builds itself.

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace corvalune::testing {

inline constexpr const char* kChildRoleVariable = "CORVALUNE_TEST_CHILD_ROLE";
inline constexpr const char* kChildArgumentVariable = "CORVALUNE_TEST_CHILD_ARGUMENT";

using ChildMain = void (*)(const std::string& argument);

inline std::map<std::string, ChildMain, std::less<>>& child_mains() {
  static std::map<std::string, ChildMain, std::less<>> mains;
  return mains;
}

struct ChildMainEntry {
  ChildMainEntry(const char* role, ChildMain main) { child_mains().emplace(role, main); }
};

// Called by the test program's main first: a process started as a test's child runs its role's function
// and exits (status 70 for a role nobody registered).
inline void run_child_if_asked() {
  const char* role = std::getenv(kChildRoleVariable);
  if (role == nullptr) return;
  const char* argument = std::getenv(kChildArgumentVariable);
  const auto found = child_mains().find(std::string_view(role));
  if (found == child_mains().end()) std::_Exit(70);
  found->second(argument == nullptr ? std::string() : std::string(argument));
  std::_Exit(0);
}

// Tells the parent the child has got where it waits to be killed (the parent's `wait_ready`).
void tell_parent_ready();

class TestChild {
 public:
  TestChild() = default;
  TestChild(TestChild&& other) noexcept;
  TestChild& operator=(TestChild&&) = delete;
  TestChild(const TestChild&) = delete;
  ~TestChild();  // kills and reaps a child still running

  explicit operator bool() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True once the child said it is ready; false when it exited first or said nothing within `seconds`.
  bool wait_ready(int seconds);
  // Kills the child with SIGKILL and reaps it; true when it died of that signal.
  bool kill_and_reap();

 private:
  friend TestChild start_test_child(std::string_view role, std::string_view argument);
  pid_t pid_ = -1;
  int ready_fd_ = -1;
};

// Starts this test program again as `role`, given `argument`.
TestChild start_test_child(std::string_view role, std::string_view argument = {});

}  // namespace corvalune::testing

#define CORVALUNE_TEST_CHILD_JOIN2(a, b) a##b
#define CORVALUNE_TEST_CHILD_JOIN(a, b) CORVALUNE_TEST_CHILD_JOIN2(a, b)
// Registers `function` (void(const std::string& argument)) as the child role `role`.
#define CORVALUNE_TEST_CHILD(role, function)                                                      \
  static const ::corvalune::testing::ChildMainEntry CORVALUNE_TEST_CHILD_JOIN(child_main_, __COUNTER__) { \
    role, function                                                                                   \
  }
