# kestovan_embed_files(OUTPUT <file.cpp> NAMESPACE <ns> ROOT <dir> SETS <set>...)
#
# Generates <file.cpp> holding the bytes of every file under <dir>/<set>/ for each set, and in
# namespace <ns> the functions
#   const kestovan::embed::FileSet& Set(std::string_view set);
#   std::optional<std::string_view> Find(std::string_view set, std::string_view fileName);
# A set is named by its path below <dir> ("config/envoy"), a file by its path within the set.
# The source is regenerated when a file changes; adding or removing a file re-runs the
# configuration (CONFIGURE_DEPENDS), which picks it up.
function(kestovan_embed_files)
  cmake_parse_arguments(ARG "" "OUTPUT;NAMESPACE;ROOT" "SETS" ${ARGN})
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_generate.cmake)
  set(inputs)
  foreach(set IN LISTS ARG_SETS)
    file(GLOB_RECURSE set_files CONFIGURE_DEPENDS ${ARG_ROOT}/${set}/*)
    list(APPEND inputs ${set_files})
  endforeach()
  # A list argument would be split into several words on the command line.
  string(REPLACE ";" "|" sets "${ARG_SETS}")
  # The list's digest is part of the command, so that a removed file also re-runs it.
  string(MD5 inputs_digest "${inputs}")
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${ARG_OUTPUT} -DNAMESPACE=${ARG_NAMESPACE}
            -DROOT=${ARG_ROOT} -DSETS=${sets} -DINPUTS=${inputs_digest} -P ${script}
    DEPENDS ${inputs} ${script}
    COMMENT "Embedding ${ARG_SETS}"
    VERBATIM)
endfunction()
