# Checks each module's public dependencies against its headers:
# - every module that one of its headers includes is among its public dependencies (DEPS), so
#   a dependent that includes the header also sees what the header includes;
# - every module among its public dependencies is included by one of its headers; one used by
#   its sources only belongs in PRIVATE_DEPS, so it is not passed on to the dependents.
# It reads what kestovan_module wrote: <build>/module_graph/<target>.cmake (the two lists) and
# the headers staged under <build>/include/<target>/. Third-party targets are not checked, nor
# modules without staged headers (generated code).
#
#   cmake -DBUILD_DIR=<build dir> -P check_module_graph.cmake
# Prints every fault and fails when there is one.

cmake_minimum_required(VERSION 3.25)

if(NOT BUILD_DIR)
  message(FATAL_ERROR "usage: cmake -DBUILD_DIR=<build dir> -P check_module_graph.cmake")
endif()
get_filename_component(BUILD_DIR ${BUILD_DIR} ABSOLUTE)

file(GLOB manifests ${BUILD_DIR}/module_graph/*.cmake)
set(modules)
foreach(manifest IN LISTS manifests)
  get_filename_component(module ${manifest} NAME_WE)
  list(APPEND modules ${module})
  set(include_dir ${BUILD_DIR}/include/${module})
  file(GLOB_RECURSE headers LIST_DIRECTORIES false RELATIVE ${include_dir} ${include_dir}/*)
  set(headers_of_${module} ${headers})
  foreach(header IN LISTS headers)
    set(owner_of_${header} ${module})
  endforeach()
endforeach()

set(include_line "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
set(faults)
foreach(module IN LISTS modules)
  include(${BUILD_DIR}/module_graph/${module}.cmake)  # public_deps, private_deps
  set(included)
  foreach(header IN LISTS headers_of_${module})
    file(STRINGS ${BUILD_DIR}/include/${module}/${header} lines REGEX "${include_line}")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "${include_line}" path "${line}")
      set(path "${CMAKE_MATCH_1}")
      set(owner "${owner_of_${path}}")
      if(NOT owner OR owner STREQUAL module)
        continue()
      endif()
      list(APPEND included ${owner})
      if(NOT owner IN_LIST public_deps)
        list(APPEND faults "${header} includes ${path} of ${owner}, which is not among the \
public dependencies (DEPS) of ${module}")
      endif()
    endforeach()
  endforeach()
  foreach(dep IN LISTS public_deps)
    if(headers_of_${dep} AND NOT dep IN_LIST included)
      list(APPEND faults "${module} has ${dep} among its public dependencies (DEPS), but none of \
its headers includes it: move it to PRIVATE_DEPS if its sources use it, otherwise drop it")
    endif()
  endforeach()
endforeach()

list(LENGTH modules module_count)
if(faults)
  foreach(fault IN LISTS faults)
    message(NOTICE "module graph: ${fault}")
  endforeach()
  list(LENGTH faults fault_count)
  message(FATAL_ERROR "module graph: ${fault_count} faults in ${module_count} modules")
endif()
message(STATUS "module graph: ${module_count} modules, public dependencies as their headers say")
