# ctest runs each GoogleTest suite of a test executable as one test (--gtest_filter=<suite>.*): a sanitized
# test process costs a second or more to start, so one process per suite instead of one per test case
# keeps the suite runs short on a small machine, while a failure still names its suite and, in its
# output, the failing case. A process whose tests were all skipped exits with 77 (tests/main), a skip.
#
# corvalune_test_suites(<target> PREFIX <prefix> [TIMEOUT <seconds>] [LABELS <label>...]
#                       [ENVIRONMENT <NAME=value>...])
# lists the suites after each link (written beside the executable) and registers them when ctest starts.
# With GROUP_FROM_SOURCE <source folder> in place of PREFIX (a program that holds several test groups), each
# suite is named after the folder under tests/ of the file that defines it: <group>.<suite>.
set(CORVALUNE_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake)

function(corvalune_test_suites target)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT;GROUP_FROM_SOURCE" "LABELS;ENVIRONMENT" ${ARGN})
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "EXECUTABLE=$<TARGET_FILE:${target}>" -D "OUTPUT=${list_file}"
            -D "GROUP_FROM_SOURCE=${ARG_GROUP_FROM_SOURCE}" -P ${CORVALUNE_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${list_file}
    VERBATIM)
  # The list is written when the executable links: a change of the lister links it again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CORVALUNE_GTEST_SUITES_SCRIPT})
  set(properties "WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==] SKIP_RETURN_CODE 77")
  if(ARG_TIMEOUT)
    string(APPEND properties " TIMEOUT ${ARG_TIMEOUT}")
  endif()
  if(ARG_LABELS)
    string(APPEND properties " LABELS [==[${ARG_LABELS}]==]")
  endif()
  if(ARG_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${ARG_ENVIRONMENT}]==]")
  endif()
  set(prefix "${ARG_PREFIX}")
  string(CONFIGURE [=[
if(EXISTS [==[@list_file@]==])
  include([==[@list_file@]==])
  foreach(name IN LISTS suites)
    string(REGEX REPLACE "^.*[.]" "" suite "${name}")
    add_test("@prefix@${name}" "${executable}" "--gtest_filter=${suite}.*")
    set_tests_properties("@prefix@${name}" PROPERTIES @properties@)
  endforeach()
else()
  add_test(@target@_NOT_BUILT @target@_NOT_BUILT)
endif()
]=] content @ONLY)
  file(WRITE ${include_file} "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
