# Helpers shared by the module CMakeLists.txt files.
#
# kestovan_module(<target> [SOURCES <files...>] [HEADERS <files...>] [DEPS <targets...>]
#                 [PRIVATE_DEPS <targets...>])
#   One library per module (header-only without SOURCES). Headers are included by their path
#   from the repository root (#include "internal/base/error.hpp"), and a target sees only its
#   own headers and those of the targets it declares, so an undeclared dependency fails to
#   compile: the module's headers (HEADERS, by default every *.hpp of its folder) are linked
#   under build/include/<target>/ at their repository paths, and that folder alone is exported.
#   DEPS are the public dependencies, those the module's headers include: a dependent sees them
#   too. PRIVATE_DEPS are used by the module's sources only: they are linked, but their headers
#   are not passed on (a header-only module has none). The module_graph test checks the split
#   against the headers' includes (cmake/check_module_graph.cmake).
# kestovan_test(<target> SOURCES <files...> DEPS <targets...> [LABELS <labels...>]
#               [RESOURCE_LOCK <names...> [LOCKED_TESTS <gtest filter>]])
#   A GoogleTest program beside the code it tests, registered with ctest test by test. It sees
#   the headers of its DEPS only. RESOURCE_LOCK keeps its tests from running at the same time as
#   any other test holding one of the names (a fixed host port, for instance); with
#   LOCKED_TESTS only the tests that the filter selects ("Suite.Init*") take the lock.

include(${CMAKE_CURRENT_LIST_DIR}/build_settings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/module_build.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/test_program_build.cmake)

# The dependency lists of the modules of this configuration (each kestovan_module writes its own),
# checked against the modules' headers by the module_graph test (the check has its own test).
file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/module_graph)
add_test(NAME module_graph
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_module_graph.cmake)
add_test(NAME module_graph_check_test
         COMMAND ${CMAKE_COMMAND} -DWORK_DIR=${CMAKE_BINARY_DIR}/module_graph_check_test
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_module_graph_test.cmake)

function(kestovan_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_HEADERS)
    file(GLOB ARG_HEADERS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  endif()
  set(include_dir ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${include_dir})
  foreach(header IN LISTS ARG_HEADERS)
    get_filename_component(header ${header} ABSOLUTE)
    file(RELATIVE_PATH repository_path ${CMAKE_SOURCE_DIR} ${header})
    get_filename_component(staged_dir ${include_dir}/${repository_path} DIRECTORY)
    file(MAKE_DIRECTORY ${staged_dir})
    file(CREATE_LINK ${header} ${include_dir}/${repository_path} SYMBOLIC)
  endforeach()

  # What the module graph check reads: the public and private dependencies of each module.
  file(WRITE ${CMAKE_BINARY_DIR}/module_graph/${target}.cmake
       "set(public_deps \"${ARG_DEPS}\")\nset(private_deps \"${ARG_PRIVATE_DEPS}\")\n")

  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${include_dir})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    kestovan_module_build(${target})
  else()
    if(ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "${target}: a header-only module has no private dependencies")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include_dir})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(kestovan_test target)
  cmake_parse_arguments(ARG "" "LOCKED_TESTS" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  kestovan_test_program_build(${target})
  set(properties)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  set(locked ${properties})
  if(ARG_RESOURCE_LOCK)
    list(APPEND locked RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_LOCKED_TESTS)
    # Two registrations of one program: the rest free, the selected tests under the lock.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_LOCKED_TESTS}"
                         PROPERTIES ${properties})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_LOCKED_TESTS}"
                         PROPERTIES ${locked})
  elseif(locked)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${locked})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
