#pragma once
// The process environment by name, for headers that pass it on by reference or pointer: only the
// sources that read a variable include base/environment.h, so a change there recompiles them alone.

#include <optional>
#include <string>

namespace corvalune::base {

class Environment;

// A variable's value: absent when unset (an empty value is kept: some variables switch a feature off
// when present but empty).
using Variable = std::optional<std::string>;

}  // namespace corvalune::base
