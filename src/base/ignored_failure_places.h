#pragma once
// The places where base::ignore_failure already logged a dropped failure.

namespace corvalune::base::detail {

// Forgets which places were logged, so the next failure dropped at each is logged again (tests that run
// more than once in one process).
void forget_ignored_failure_places();

}  // namespace corvalune::base::detail
