# How the test programs compile (kestovan_test calls kestovan_test_program_build), included by
# kestovan.cmake. Test files are the largest part of the build, and most of their time goes to
# the same heavy headers and to optimising and describing code that mostly waits on its peers:
# - their own sources compile at -Og with line tables only (-g1) in the optimised build types,
#   about a third less time than -O2 -g. The worker's modules, which they link as they are,
#   keep the build type's flags; so do the test support libraries. Backtraces and sanitizer
#   reports keep their file:line frames; a debugger loses the test's locals (a Debug build
#   has them).
# - one precompiled header for them all (kestovan_test_pch): GoogleTest, GoogleMock, JSON, fmt
#   and the standard headers most test files include. Every test source sees them as if it had
#   included them first; it still includes what it uses, so the tests build the same without it
#   (-DKESTOVAN_TEST_PCH=OFF).
# - a unity build: the sources of a test program compile in batches of a few, each batch one
#   translation unit, so the headers and the templates they share (the records, the fakes,
#   GoogleMock's matchers) are compiled once per batch instead of once per file. The sources of
#   one program therefore keep their file-local names apart (no two anonymous-namespace helpers
#   of the same name). An edit of one test file rebuilds its batch. -DKESTOVAN_TEST_UNITY=OFF
#   compiles file by file.
#
# g++ uses a precompiled header only where the macros it depends on are the same as when it was
# made (otherwise -Winvalid-pch warns and the header is read as text), so every test program
# compiles with the two that only some of them get from their dependencies: -pthread (RE2's
# package flags; it defines _REENTRANT, which glibc no longer needs) and FMT_SHARED (fmt's
# package target). And g++ 12 reports the string-operation warnings of its optimiser
# (-Warray-bounds, -Wstringop-overflow, -Wstringop-overread, -Wrestrict) inside inlined standard
# library code that comes from a precompiled header (vector<string>::insert of a literal, for
# one), which its system-header rule hides otherwise: those four are off in the test programs
# while they use it. The worker's own modules keep every warning.
option(KESTOVAN_TEST_PCH "Compile the test programs with a shared precompiled header" ON)
option(KESTOVAN_TEST_UNITY "Compile the test programs' sources in batches (unity build)" ON)
set(KESTOVAN_TEST_UNITY_BATCH 4 CACHE STRING "Sources per batch of a test program's unity build")

set(kestovan_test_program_options $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>
    $<$<CONFIG:RelWithDebInfo>:-g1>)
if(KESTOVAN_TEST_PCH)
  list(APPEND kestovan_test_program_options -pthread -Wno-array-bounds -Wno-stringop-overflow
       -Wno-stringop-overread -Wno-restrict)

  set(pch_dir ${CMAKE_BINARY_DIR}/precompiled_headers)
  file(CONFIGURE OUTPUT ${pch_dir}/test_pch.cpp
       CONTENT "// The translation unit of the test programs' precompiled header.\n")
  add_library(kestovan_test_pch OBJECT ${pch_dir}/test_pch.cpp)
  target_link_libraries(kestovan_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json
                        GTest::gmock GTest::gtest)
  target_compile_options(kestovan_test_pch PRIVATE ${kestovan_test_program_options})
  target_precompile_headers(kestovan_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
    <thread> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)
endif()

# kestovan_test_program_build(<test program target>)
function(kestovan_test_program_build target)
  target_compile_options(${target} PRIVATE ${kestovan_test_program_options})
  if(KESTOVAN_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KESTOVAN_TEST_UNITY_BATCH})
  endif()
  if(KESTOVAN_TEST_PCH)
    target_compile_definitions(${target} PRIVATE FMT_SHARED)
    target_precompile_headers(${target} REUSE_FROM kestovan_test_pch)
  endif()
endfunction()
