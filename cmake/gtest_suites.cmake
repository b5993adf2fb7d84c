# ctest runs the GoogleTest suites of a test executable in batches of up to eight suites of one group, one
# process each (--gtest_filter=<suite>.*:<suite>.*...): a sanitized test process costs a quarter of a
# second of a core to start before it tests anything, so one process per test case, or even per suite,
# spends minutes of a small machine on starting. A test is named after its group and its first suite
# (<group>.<suite>, "+<n>" when n more suites share its process); a failure's output names the failing
# case. A process whose tests were all skipped exits with 77 (tests/main), a skip.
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
  set(batch_group "")
  set(batch_name "")
  set(batch_filter "")
  set(batch_size 0)
  macro(corvalune_add_batch)
    if(batch_size GREATER 0)
      set(test_name "@prefix@${batch_name}")
      if(batch_size GREATER 1)
        math(EXPR more "${batch_size} - 1")
        string(APPEND test_name "+${more}")
      endif()
      add_test("${test_name}" "${executable}" "--gtest_filter=${batch_filter}")
      set_tests_properties("${test_name}" PROPERTIES @properties@)
    endif()
    set(batch_size 0)
    set(batch_filter "")
  endmacro()
  foreach(name IN LISTS suites)
    string(REGEX REPLACE "^.*[.]" "" suite "${name}")
    string(FIND "${name}" "." dot REVERSE)
    set(group "")
    if(dot GREATER 0)
      string(SUBSTRING "${name}" 0 ${dot} group)
    endif()
    if(batch_size EQUAL 0 OR NOT group STREQUAL batch_group OR batch_size EQUAL 8)
      corvalune_add_batch()
      set(batch_group "${group}")
      set(batch_name "${name}")
    endif()
    if(batch_size GREATER 0)
      string(APPEND batch_filter ":")
    endif()
    string(APPEND batch_filter "${suite}.*")
    math(EXPR batch_size "${batch_size} + 1")
  endforeach()
  corvalune_add_batch()
else()
  add_test(@target@_NOT_BUILT @target@_NOT_BUILT)
endif()
]=] content @ONLY)
  file(WRITE ${include_file} "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
