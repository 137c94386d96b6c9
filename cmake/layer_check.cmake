# Run by the build (cmake -P) for one layer: every quoted include in the
# layer's files must name a file of the layer or of one it may use
# (cmake/layers.cmake). Arguments: LAYER, HARBOLITE_LAYER_ROOT, STAMP.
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
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    harbolite_layer_owner(${included} owner)
    if(owner AND NOT owner IN_LIST allowed)
      file(RELATIVE_PATH shown ${shown_from} ${f})
      string(APPEND faults "  ${shown} includes \"${included}\" (layer ${owner})\n")
    endif()
  endforeach()
endforeach()

if(faults)
  # Printed as written: a fatal error's text would be rewrapped.
  message(NOTICE "layer check: an include runs up from layer ${LAYER}, which may include only ${allowed_text}:\n"
    "${faults}")
  message(FATAL_ERROR "layer check: layer ${LAYER} includes a layer it may not (listed above)")
endif()
file(TOUCH ${STAMP})
