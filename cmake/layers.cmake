# The layers of src/, bottom first. Each is a folder and a static library
# harbolite_<name>; its files may include its own folder and the layers it
# uses, and what those use in turn. A folder inside another layer's folder
# (server/routes in server) belongs to its own layer. The build checks every
# layer's includes against this map (cmake/layer_check.cmake), so an include
# that runs back up fails the build even though all layers share src/ as
# their include root.

if(NOT DEFINED HARBOLITE_LAYER_ROOT)
  get_filename_component(HARBOLITE_LAYER_ROOT ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)
endif()
set(HARBOLITE_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/layer_check.cmake)
set(HARBOLITE_LAYERS "")

macro(harbolite_layer name dir)
  cmake_parse_arguments(_HL "" "" "USES" ${ARGN})
  list(APPEND HARBOLITE_LAYERS ${name})
  set(HARBOLITE_LAYER_${name}_DIR ${dir})
  set(HARBOLITE_LAYER_${name}_USES ${_HL_USES})
endmacro()

#               name       folder            may include
harbolite_layer(core       core)
harbolite_layer(platform   platform          USES core)
harbolite_layer(app        app               USES core)
harbolite_layer(http       http              USES platform)
harbolite_layer(server     server            USES http)
harbolite_layer(routes     server/routes     USES server app)
harbolite_layer(lifecycle  server/lifecycle  USES routes)
harbolite_layer(commands   commands          USES lifecycle)
harbolite_layer(desktop    desktop           USES commands app)
harbolite_layer(shell      shell             USES desktop)

# The layer that owns a path relative to the root (the longest folder that
# prefixes it), or "" for a path outside every layer (tests, system headers).
function(harbolite_layer_owner path out)
  set(owner "")
  set(owner_len 0)
  foreach(layer ${HARBOLITE_LAYERS})
    set(dir ${HARBOLITE_LAYER_${layer}_DIR})
    string(LENGTH "${dir}" len)
    string(FIND "${path}" "${dir}/" at)
    if(at EQUAL 0 AND len GREATER owner_len)
      set(owner ${layer})
      set(owner_len ${len})
    endif()
  endforeach()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

# The layer itself and every layer below it that it may include.
function(harbolite_layer_allowed layer out)
  set(allowed ${layer})
  set(todo ${layer})
  while(todo)
    list(POP_FRONT todo current)
    foreach(used ${HARBOLITE_LAYER_${current}_USES})
      if(NOT used IN_LIST allowed)
        list(APPEND allowed ${used})
        list(APPEND todo ${used})
      endif()
    endforeach()
  endwhile()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# The layer's own files matching the globs (absolute paths), leaving out the
# folders of the layers nested in it.
function(harbolite_layer_files layer out)
  set(globs "")
  foreach(pattern ${ARGN})
    list(APPEND globs ${HARBOLITE_LAYER_ROOT}/${HARBOLITE_LAYER_${layer}_DIR}/${pattern})
  endforeach()
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB_RECURSE found ${globs})
  else()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${globs})
  endif()
  set(own "")
  foreach(f ${found})
    file(RELATIVE_PATH rel ${HARBOLITE_LAYER_ROOT} ${f})
    harbolite_layer_owner(${rel} owner)
    if(owner STREQUAL layer)
      list(APPEND own ${f})
    endif()
  endforeach()
  set(${out} ${own} PARENT_SCOPE)
endfunction()

set(HARBOLITE_LAYER_SCANNED *.cpp *.hpp *.h *.in)

# The target harbolite_<layer>_includes: a build step that fails when one of
# the layer's files includes a layer it may not, re-run when one of them or
# the map changes. It depends on nothing, so it runs at the start of a build.
function(harbolite_layer_check layer)
  harbolite_layer_files(${layer} files ${HARBOLITE_LAYER_SCANNED})
  set(stamp ${CMAKE_BINARY_DIR}/layers/${layer}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${layer} -DHARBOLITE_LAYER_ROOT=${HARBOLITE_LAYER_ROOT} -DSTAMP=${stamp}
      -P ${HARBOLITE_LAYER_CHECK_SCRIPT}
    DEPENDS ${files} ${CMAKE_CURRENT_FUNCTION_LIST_FILE} ${HARBOLITE_LAYER_CHECK_SCRIPT}
    COMMENT "Checking the includes of layer ${layer}"
    VERBATIM)
  add_custom_target(harbolite_${layer}_includes DEPENDS ${stamp})
endfunction()

# The program harbolite_<layer>_links: the whole of the layer's library linked
# with the layers it uses and none above, so a symbol that one of its files
# takes from a layer above fails the link, whether or not a caller needs it.
function(harbolite_layer_link_check layer)
  set(main ${CMAKE_BINARY_DIR}/layers/links_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(harbolite_${layer}_links ${main})
  target_link_libraries(harbolite_${layer}_links PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,harbolite_${layer}>")
endfunction()

# The static library harbolite_<layer> of the layer's sources (less those
# matching EXCLUDE) and SOURCES, linked to the libraries of the layers it uses;
# it reuses the precompiled header of HARBOLITE_LAYER_PCH_FROM when set.
function(harbolite_add_layer layer)
  cmake_parse_arguments(L "" "EXCLUDE" "SOURCES" ${ARGN})
  harbolite_layer_files(${layer} sources *.cpp)
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  add_library(harbolite_${layer} STATIC ${sources} ${L_SOURCES})
  harbolite_layer_check(${layer})
  add_dependencies(harbolite_${layer} harbolite_${layer}_includes)
  harbolite_layer_link_check(${layer})
  foreach(used ${HARBOLITE_LAYER_${layer}_USES})
    target_link_libraries(harbolite_${layer} PUBLIC harbolite_${used})
  endforeach()
  if(HARBOLITE_LAYER_PCH_FROM)
    target_precompile_headers(harbolite_${layer} REUSE_FROM ${HARBOLITE_LAYER_PCH_FROM})
  endif()
endfunction()
