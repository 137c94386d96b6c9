# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads), run
# under Wine. Everything is linked statically so the programs need only the
# system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HARBOLITE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HARBOLITE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HARBOLITE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HARBOLITE_MINGW_TRIPLE}-windres)

# Only the cross sysroot: the host's /usr/include and /usr/lib never leak in.
set(CMAKE_FIND_ROOT_PATH /usr/${HARBOLITE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Tests and discovery run the programs through Wine (scripts/windows/wine-run).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(_harbolite_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run" ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_harbolite_wine_run})
endif()
