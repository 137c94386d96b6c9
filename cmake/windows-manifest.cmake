# The application manifest every Windows program of ours links
# (src/platform/windows/app.rc), configured with the project's version. The
# version comes from the top-level project() line: read from there when the
# including project is another one (tests/windows).
get_filename_component(HARBOLITE_MANIFEST_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(NOT DEFINED harbolite_VERSION)
  file(STRINGS ${HARBOLITE_MANIFEST_ROOT}/CMakeLists.txt harbolite_project_line REGEX "^project\\(harbolite VERSION ")
  if(NOT harbolite_project_line MATCHES "VERSION ([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "no version in the project() line of ${HARBOLITE_MANIFEST_ROOT}/CMakeLists.txt")
  endif()
  set(harbolite_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(harbolite_VERSION_MINOR ${CMAKE_MATCH_2})
  set(harbolite_VERSION_PATCH ${CMAKE_MATCH_3})
endif()
# Windows wants four parts.
set(HARBOLITE_MANIFEST_VERSION ${harbolite_VERSION_MAJOR}.${harbolite_VERSION_MINOR}.${harbolite_VERSION_PATCH}.0)
set(HARBOLITE_MANIFEST_DIR ${CMAKE_BINARY_DIR}/generated/windows)
configure_file(${HARBOLITE_MANIFEST_ROOT}/src/platform/windows/app.manifest.in ${HARBOLITE_MANIFEST_DIR}/app.manifest
  @ONLY)

# Links the manifest into `target`.
function(harbolite_link_manifest target)
  set(rc ${HARBOLITE_MANIFEST_ROOT}/src/platform/windows/app.rc)
  target_sources(${target} PRIVATE ${rc})
  # app.rc names the manifest alone: the resource compiler finds it here.
  target_include_directories(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:${HARBOLITE_MANIFEST_DIR}>)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${HARBOLITE_MANIFEST_DIR}/app.manifest)
endfunction()
