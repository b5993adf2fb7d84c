# Writes the suite names of one GoogleTest executable as `set(suites ...)` (see gtest_suites.cmake).
# Inputs: EXECUTABLE, OUTPUT.
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}")
endif()

# Suite lines start in the first column and end with '.', then perhaps "  # TypeParam = ...".
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_")
      string(APPEND suites "  [==[${suite}]==]\n")
    endif()
  endif()
endforeach()
file(WRITE "${OUTPUT}" "set(executable [==[${EXECUTABLE}]==])\nset(suites\n${suites})\n")
