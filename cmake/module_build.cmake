# How the modules' libraries compile (kestovan_module calls kestovan_module_build), included by
# kestovan.cmake. Most of a module source's time goes to the standard and library headers that
# nearly every source includes, and to the templates that the sources of one module share:
# - one precompiled header for them all (kestovan_module_pch): the standard headers most
#   sources include, fmt and JSON; not the project's own headers, whose edits would rebuild
#   every module. -DKESTOVAN_MODULE_PCH=OFF builds without it (build_settings.cmake says what
#   a user of it compiles with).
# - a unity build: the sources of a module compile in batches of a few, each batch one
#   translation unit, so the headers and templates they share (the records and their codecs,
#   the engine's types) are compiled once per batch instead of once per file
#   (build_settings.cmake says what that asks of the sources). -DKESTOVAN_MODULE_UNITY=OFF
#   compiles file by file.
# - line tables only (-g1) in RelWithDebInfo: backtraces keep their file:line frames, a debugger
#   loses the locals (a Debug build has them). The binary an operator ships has no debug
#   information at all (cmd/worker/CMakeLists.txt installs it stripped).
# The optimisation level stays the build type's: the worker runs this code.
option(KESTOVAN_MODULE_PCH "Compile the modules with a shared precompiled header" ON)
option(KESTOVAN_MODULE_UNITY "Compile the modules' sources in batches (unity build)" ON)
set(KESTOVAN_MODULE_UNITY_BATCH 4 CACHE STRING "Sources per batch of a module's unity build")

set(kestovan_module_options $<$<CONFIG:RelWithDebInfo>:-g1>)
set(kestovan_module_settings OPTIONS ${kestovan_module_options})
if(KESTOVAN_MODULE_UNITY)
  list(APPEND kestovan_module_settings UNITY_BATCH ${KESTOVAN_MODULE_UNITY_BATCH})
endif()
if(KESTOVAN_MODULE_PCH)
  kestovan_precompiled_header(kestovan_module_pch
    OPTIONS ${kestovan_module_options}
    LIBRARIES fmt::fmt nlohmann_json::nlohmann_json
    HEADERS ${kestovan_common_headers})
  list(APPEND kestovan_module_settings PRECOMPILED_HEADER kestovan_module_pch)
endif()

# kestovan_module_build(<module library target>)
function(kestovan_module_build target)
  kestovan_build_settings(${target} ${kestovan_module_settings})
endfunction()
