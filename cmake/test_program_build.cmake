# How the test programs compile (kestovan_test calls kestovan_test_program_build), included by
# kestovan.cmake. Test files are the largest part of the build, and most of their time goes to
# the same heavy headers and to optimising and describing code that mostly waits on its peers:
# - their own sources compile at -Og with line tables only (-g1) in the optimised build types,
#   about a third less time than -O2 -g. The worker's modules, which they link as they are,
#   keep the build type's optimisation (module_build.cmake); so do the test support libraries,
#   which are modules too. Backtraces and sanitizer reports keep their file:line frames; a
#   debugger loses the test's locals (a Debug build has them).
# - one precompiled header for them all (kestovan_test_pch): GoogleTest, GoogleMock, JSON, fmt
#   and the standard headers most test files include. Every test source sees them as if it had
#   included them first; it still includes what it uses, so the tests build the same without it
#   (-DKESTOVAN_TEST_PCH=OFF).
# - a unity build: the sources of a test program compile in batches of a few, each batch one
#   translation unit, so the headers and the templates they share (the records, the fakes,
#   GoogleMock's matchers) are compiled once per batch instead of once per file
#   (build_settings.cmake says what that asks of the sources). -DKESTOVAN_TEST_UNITY=OFF
#   compiles file by file.
# A precompiled header changes the flags of what uses it a little (build_settings.cmake):
# the test programs compile with -pthread and FMT_SHARED while they use it, and without four of
# the optimiser's string-operation warnings.
option(KESTOVAN_TEST_PCH "Compile the test programs with a shared precompiled header" ON)
option(KESTOVAN_TEST_UNITY "Compile the test programs' sources in batches (unity build)" ON)
set(KESTOVAN_TEST_UNITY_BATCH 4 CACHE STRING "Sources per batch of a test program's unity build")

set(kestovan_test_program_options $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>
    $<$<CONFIG:RelWithDebInfo>:-g1>)
set(kestovan_test_program_settings OPTIONS ${kestovan_test_program_options})
if(KESTOVAN_TEST_UNITY)
  list(APPEND kestovan_test_program_settings UNITY_BATCH ${KESTOVAN_TEST_UNITY_BATCH})
endif()
if(KESTOVAN_TEST_PCH)
  kestovan_precompiled_header(kestovan_test_pch
    OPTIONS ${kestovan_test_program_options}
    LIBRARIES fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest
    HEADERS ${kestovan_common_headers} <gmock/gmock.h> <gtest/gtest.h>)
  list(APPEND kestovan_test_program_settings PRECOMPILED_HEADER kestovan_test_pch)
endif()

# kestovan_test_program_build(<test program target>)
function(kestovan_test_program_build target)
  kestovan_build_settings(${target} ${kestovan_test_program_settings})
endfunction()
