# The test groups' shared precompiled header (CORVALUNE_PRECOMPILED_HEADERS). A donor target builds it once
# with the flags of the targets that reuse it (target_precompile_headers(<target> REUSE_FROM <donor>)); GCC
# refuses a header built with other sanitizer, position-independence or thread flags or macros, and
# -Winvalid-pch makes that an error rather than a silent slow build.
#
# The headers: those that nearly every test batch includes, directly or through the project's headers.
set(CORVALUNE_TEST_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <deque>
    <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <string> <string_view> <system_error> <thread> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)

# The modules' own header (src/): the parts of the standard library that most module sources include, and
# fmt. Measured on module batches of 5 to 50 CPU seconds: this header cuts up to a quarter from the small
# ones and breaks even on the large; adding nlohmann/json (118 MB instead of 79) made the small batches
# slower than none, since each batch pays for loading the header whether it uses JSON or not. Built with the
# modules' flags (UndefinedBehaviorSanitizer on, unlike the tests') and reused by every static module.
set(CORVALUNE_MODULE_PCH_HEADERS
    <algorithm> <array> <chrono> <cstddef> <cstdint> <functional> <memory> <optional> <span> <string>
    <string_view> <utility> <vector> <fmt/format.h>)

# corvalune_pch_donor(<target> LIBS <library>... HEADERS <header>...): an object library that builds only
# the precompiled header, with the compile flags the libraries bring.
function(corvalune_pch_donor target)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// The translation unit that builds ${target}'s precompiled header.\n")
  add_library(${target} OBJECT ${anchor})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
endfunction()
