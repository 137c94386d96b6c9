# Run by the build (cmake -P) for one layer: every include in the layer's
# files that names a layer's file must be quoted, by its path from src/, and
# name a file of the layer or of one it may use (cmake/layers.cmake). A
# relative path ("../") could reach any layer unseen, so none is taken.
# Arguments: LAYER, HARBOLITE_LAYER_ROOT, STAMP.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

if(NOT LAYER IN_LIST HARBOLITE_LAYERS)
  message(FATAL_ERROR "layer check: no layer named '${LAYER}' in cmake/layers.cmake")
endif()
harbolite_layer_allowed(${LAYER} allowed)
list(JOIN allowed ", " allowed_text)
harbolite_layer_files(${LAYER} files ${HARBOLITE_LAYER_SCANNED})
get_filename_component(shown_from ${HARBOLITE_LAYER_ROOT} DIRECTORY)

set(faults "")
foreach(f ${files})
  file(RELATIVE_PATH shown ${shown_from} ${f})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(line MATCHES "^[^\"<]*\"([^\"]+)\"")
      set(included ${CMAKE_MATCH_1})
      if(included MATCHES "(^|/)\\.\\./")
        string(APPEND faults "  ${shown} includes \"${included}\" (a relative path)\n")
        continue()
      endif()
      harbolite_layer_owner(${included} owner)
      if(owner AND NOT owner IN_LIST allowed)
        string(APPEND faults "  ${shown} includes \"${included}\" (layer ${owner})\n")
      endif()
    elseif(line MATCHES "^[^<]*<([^>]+)>")
      set(included ${CMAKE_MATCH_1})
      harbolite_layer_owner(${included} owner)
      if(owner)
        string(APPEND faults "  ${shown} includes <${included}> (layer ${owner}, in angle brackets)\n")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  # Printed as written: a fatal error's text would be rewrapped.
  message(NOTICE "layer check: includes refused in layer ${LAYER}, which may include only ${allowed_text}, "
    "each quoted by its path from src/:\n${faults}")
  message(FATAL_ERROR "layer check: layer ${LAYER} includes what it may not, or in a form it may not (listed above)")
endif()
file(TOUCH ${STAMP})
