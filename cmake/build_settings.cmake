# The compile settings that the modules (module_build.cmake) and the test programs
# (test_program_build.cmake) apply the same way, each with its own flags and switches.
#
# kestovan_build_settings(<target> OPTIONS <compile options...> [UNITY_BATCH <sources>]
#                         [PRECOMPILED_HEADER <header target>])
#   <target> compiles with <options>; with UNITY_BATCH, its sources compile in batches of that
#   many, each batch one translation unit (a unity build), so the sources of one target keep
#   their file-local names apart (no two anonymous-namespace helpers of the same name), and an
#   edit of one source rebuilds its batch; with PRECOMPILED_HEADER, it uses that shared header.
#
# A precompiled header shared by many targets is compiled once, in a target of its own, and every
# target that uses it reads the result instead of parsing the same standard and library headers
# again; each such target still includes what it uses, so it builds the same without it.
#
# kestovan_common_headers: what nearly every source of the worker and of its tests includes (the
#   standard headers most of them use, fmt and JSON), the start of every shared header's list.
# kestovan_precompiled_header(<header target> OPTIONS <compile options...>
#                             LIBRARIES <targets...> HEADERS <headers...>)
#   The target that compiles <headers> once, with <options> and the usage requirements of
#   <libraries> (those whose headers are among them).
#   A target that uses it (kestovan_build_settings) compiles as if it included those headers
#   first; it must compile with the same OPTIONS.
#
# g++ uses a precompiled header only where the macros it depends on are the same as when it was
# made (otherwise -Winvalid-pch warns and the headers are read as text), so the header and every
# target that uses it compile with the two that only some targets get from their dependencies:
# -pthread (RE2's package flags; it defines _REENTRANT, which glibc no longer needs) and
# FMT_SHARED (fmt's package target). And g++ 12 reports the string-operation warnings of its
# optimiser (-Warray-bounds, -Wstringop-overflow, -Wstringop-overread, -Wrestrict) inside inlined
# standard library code that comes from a precompiled header (vector<string>::insert of a
# literal, for one), which its system-header rule hides otherwise: those four are off where a
# precompiled header is used.
set(kestovan_precompiled_header_options -pthread -Wno-array-bounds -Wno-stringop-overflow
    -Wno-stringop-overread -Wno-restrict)

set(kestovan_common_headers
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <utility> <vector> <fmt/format.h> <nlohmann/json.hpp>)

function(kestovan_precompiled_header target)
  cmake_parse_arguments(ARG "" "" "OPTIONS;LIBRARIES;HEADERS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/precompiled_headers/${target}.cpp)
  file(CONFIGURE OUTPUT ${source}
       CONTENT "// The translation unit of the precompiled header ${target}.\n")
  add_library(${target} OBJECT ${source})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
  target_compile_options(${target} PRIVATE ${ARG_OPTIONS})
  kestovan_precompiled_header_settings(${target})
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
endfunction()

function(kestovan_build_settings target)
  cmake_parse_arguments(ARG "" "UNITY_BATCH;PRECOMPILED_HEADER" "OPTIONS" ${ARGN})
  target_compile_options(${target} PRIVATE ${ARG_OPTIONS})
  if(ARG_UNITY_BATCH)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${ARG_UNITY_BATCH})
  endif()
  if(ARG_PRECOMPILED_HEADER)
    kestovan_precompiled_header_settings(${target})
    target_precompile_headers(${target} REUSE_FROM ${ARG_PRECOMPILED_HEADER})
  endif()
endfunction()

# The macros and warnings a precompiled header and its users have in common (see above).
function(kestovan_precompiled_header_settings target)
  target_compile_options(${target} PRIVATE ${kestovan_precompiled_header_options})
  target_compile_definitions(${target} PRIVATE FMT_SHARED)
endfunction()
