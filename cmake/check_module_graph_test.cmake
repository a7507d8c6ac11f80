# The module graph check (check_module_graph.cmake) on small fixtures: module a's header
# includes one of b's, module c is included by nobody, and a's public dependencies vary.
#
#   cmake -DWORK_DIR=<scratch dir> -P check_module_graph_test.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT WORK_DIR)
  message(FATAL_ERROR "usage: cmake -DWORK_DIR=<scratch dir> -P check_module_graph_test.cmake")
endif()
set(check ${CMAKE_CURRENT_LIST_DIR}/check_module_graph.cmake)

# Each case: its name, a's public dependencies ("-" for none), and the text expected in the
# output of a failed check ("-" when the check passes).
set(cases
  "declared|b|-"
  "undeclared|-|includes lib/b.hpp of b, which is not among the public dependencies"
  "not included|b,c|has c among its public dependencies (DEPS), but none of its headers"
  "third-party ignored|b,fmt::fmt|-")

set(failures)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 a_public)
  list(GET fields 2 expected)
  string(REPLACE "," ";" a_public "${a_public}")
  if(a_public STREQUAL "-")
    set(a_public "")
  endif()

  set(build ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${build})
  file(WRITE ${build}/module_graph/a.cmake "set(public_deps \"${a_public}\")\n")
  file(WRITE ${build}/module_graph/b.cmake "set(public_deps \"\")\n")
  file(WRITE ${build}/module_graph/c.cmake "set(public_deps \"\")\n")
  file(WRITE ${build}/include/a/lib/a.hpp "#pragma once\n#include <string>\n#include \"lib/b.hpp\"\n")
  file(WRITE ${build}/include/b/lib/b.hpp "#pragma once\n")
  file(WRITE ${build}/include/c/lib/c.hpp "#pragma once\n")

  execute_process(COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${build} -P ${check}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "-")
    if(NOT status EQUAL 0)
      list(APPEND failures "${name}: the check failed:\n${output}")
    endif()
  elseif(status EQUAL 0)
    list(APPEND failures "${name}: the check passed, expected \"${expected}\"")
  else()
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      list(APPEND failures "${name}: expected \"${expected}\" in:\n${output}")
    endif()
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
