# Generates the embedded asset tables (declared in src/app/assets.hpp) from
# web/dist into the build tree.
# The dist file list is globbed with CONFIGURE_DEPENDS so that a new web build
# (new hashed names, or dist appearing for the first time) re-runs the
# generator; without dist the tables are empty and the program still builds.
if(CMAKE_CROSSCOMPILING)
  # The generator runs on the build machine: scripts/windows/test builds it.
  set(HARBOLITE_HOST_EMBED_ASSETS "" CACHE FILEPATH "embed_assets built for the build machine")
  if(NOT HARBOLITE_HOST_EMBED_ASSETS)
    message(FATAL_ERROR "a cross build needs -DHARBOLITE_HOST_EMBED_ASSETS=<embed_assets built for this machine>")
  endif()
  set(HARBOLITE_EMBED_ASSETS_COMMAND ${HARBOLITE_HOST_EMBED_ASSETS})
else()
  find_package(ZLIB REQUIRED)
  add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
  target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto ZLIB::ZLIB)
  set(HARBOLITE_EMBED_ASSETS_COMMAND embed_assets)
endif()

set(HARBOLITE_WEB_DIST ${CMAKE_SOURCE_DIR}/web/dist)
file(GLOB_RECURSE HARBOLITE_WEB_DIST_FILES CONFIGURE_DEPENDS ${HARBOLITE_WEB_DIST}/*)
set(HARBOLITE_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
# The list itself is a dependency too: removing files (or all of dist) changes
# it, and that must regenerate the tables although no remaining file changed.
# file(CONFIGURE) leaves the list untouched while its content stays the same.
set(HARBOLITE_WEB_DIST_LIST ${CMAKE_BINARY_DIR}/generated/web_dist_files.txt)
string(JOIN "\n" HARBOLITE_WEB_DIST_LIST_TEXT ${HARBOLITE_WEB_DIST_FILES})
file(CONFIGURE OUTPUT ${HARBOLITE_WEB_DIST_LIST} CONTENT "${HARBOLITE_WEB_DIST_LIST_TEXT}\n" @ONLY)

add_custom_command(
  OUTPUT ${HARBOLITE_WEB_ASSETS_CPP}
  COMMAND ${HARBOLITE_EMBED_ASSETS_COMMAND} ${HARBOLITE_WEB_DIST} ${HARBOLITE_WEB_ASSETS_CPP}
  DEPENDS ${HARBOLITE_EMBED_ASSETS_COMMAND} ${HARBOLITE_WEB_DIST_LIST} ${HARBOLITE_WEB_DIST_FILES}
  COMMENT "Embedding web/dist into the asset tables"
  VERBATIM)

# The page the server shows while the program carries no web app, by the same
# generator (declared in src/app/texts.hpp).
set(HARBOLITE_SERVER_TEXTS_CPP ${CMAKE_BINARY_DIR}/generated/server_texts.cpp)
add_custom_command(
  OUTPUT ${HARBOLITE_SERVER_TEXTS_CPP}
  COMMAND ${HARBOLITE_EMBED_ASSETS_COMMAND} --texts ${HARBOLITE_SERVER_TEXTS_CPP}
    missing_page=${CMAKE_SOURCE_DIR}/src/server/routes/missing_page.html
  DEPENDS ${HARBOLITE_EMBED_ASSETS_COMMAND} ${CMAKE_SOURCE_DIR}/src/server/routes/missing_page.html
  COMMENT "Embedding the server's missing-app page"
  VERBATIM)

# Plain data: the shared precompiled header would only slow it down.
set_source_files_properties(${HARBOLITE_WEB_ASSETS_CPP} ${HARBOLITE_SERVER_TEXTS_CPP}
  PROPERTIES GENERATED ON SKIP_PRECOMPILE_HEADERS ON)
set(HARBOLITE_ASSET_SOURCES ${HARBOLITE_WEB_ASSETS_CPP} ${HARBOLITE_SERVER_TEXTS_CPP})
