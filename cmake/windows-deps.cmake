# The libraries of the Windows build, from what scripts/windows/fetch-deps put
# into .deps/windows, under the target names the Linux build finds, so that the
# rest of the build reads the same for both.
set(HARBOLITE_DEPS ${CMAKE_SOURCE_DIR}/.deps/windows CACHE PATH "What scripts/windows/fetch-deps fetched")
foreach(dep sqlite-amalgamation argon2 brotli spdlog fmt googletest)
  if(NOT EXISTS ${HARBOLITE_DEPS}/${dep})
    message(FATAL_ERROR "${HARBOLITE_DEPS}/${dep} missing: run scripts/windows/fetch-deps")
  endif()
endforeach()

# 64-bit off_t in the C runtime, as on Linux, and its gmtime_r.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
  _FILE_OFFSET_BITS=64 _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# Boost headers as installed, without the rest of the host's /usr/include: a
# folder that holds nothing but a link to them.
set(HARBOLITE_BOOST_ROOT /usr/include/boost CACHE PATH "The installed Boost headers")
set(HARBOLITE_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${HARBOLITE_BOOST_INCLUDE})
file(CREATE_LINK ${HARBOLITE_BOOST_ROOT} ${HARBOLITE_BOOST_INCLUDE}/boost SYMBOLIC)
add_library(harbolite_boost STATIC ${CMAKE_SOURCE_DIR}/src/platform/windows/deps/boost_json_url.cpp)
target_include_directories(harbolite_boost SYSTEM PUBLIC ${HARBOLITE_BOOST_INCLUDE})
target_link_libraries(harbolite_boost PUBLIC ws2_32 mswsock)
add_library(Boost::json ALIAS harbolite_boost)
add_library(Boost::url ALIAS harbolite_boost)

add_library(harbolite_sqlite STATIC ${HARBOLITE_DEPS}/sqlite-amalgamation/sqlite3.c)
target_include_directories(harbolite_sqlite SYSTEM PUBLIC ${HARBOLITE_DEPS}/sqlite-amalgamation)
target_compile_definitions(harbolite_sqlite PRIVATE SQLITE_THREADSAFE=1)
target_compile_options(harbolite_sqlite PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS harbolite_sqlite)

# The reference (portable) Argon2, not the SSE one.
add_library(harbolite_argon2 STATIC
  ${HARBOLITE_DEPS}/argon2/argon2.c ${HARBOLITE_DEPS}/argon2/core.c ${HARBOLITE_DEPS}/argon2/encoding.c
  ${HARBOLITE_DEPS}/argon2/thread.c ${HARBOLITE_DEPS}/argon2/ref.c ${HARBOLITE_DEPS}/argon2/blake2/blake2b.c)
target_include_directories(harbolite_argon2 SYSTEM PUBLIC ${HARBOLITE_DEPS}/argon2)
target_compile_options(harbolite_argon2 PRIVATE -w)
add_library(PkgConfig::ARGON2 ALIAS harbolite_argon2)

# Only the decoder: the embedded window assets are unpacked at run time; the
# generator that packs them runs on the build machine.
file(GLOB HARBOLITE_BROTLI_SOURCES ${HARBOLITE_DEPS}/brotli/common/*.c ${HARBOLITE_DEPS}/brotli/dec/*.c)
add_library(harbolite_brotli STATIC ${HARBOLITE_BROTLI_SOURCES})
target_include_directories(harbolite_brotli SYSTEM PUBLIC ${HARBOLITE_DEPS}/brotli/include)
target_compile_options(harbolite_brotli PRIVATE -w)
add_library(PkgConfig::BROTLI ALIAS harbolite_brotli)

# spdlog and fmt header-only, from Debian's headers (spdlog there expects fmt
# from outside).
add_library(harbolite_fmt INTERFACE)
target_include_directories(harbolite_fmt SYSTEM INTERFACE ${HARBOLITE_DEPS}/fmt/usr/include)
target_compile_definitions(harbolite_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS harbolite_fmt)
add_library(harbolite_spdlog INTERFACE)
target_include_directories(harbolite_spdlog SYSTEM INTERFACE ${HARBOLITE_DEPS}/spdlog/usr/include)
target_compile_definitions(harbolite_spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(harbolite_spdlog INTERFACE harbolite_fmt)
add_library(spdlog::spdlog ALIAS harbolite_spdlog)

# What the Windows side of the platform seam calls.
add_library(harbolite_win_system INTERFACE)
target_link_libraries(harbolite_win_system INTERFACE iphlpapi ws2_32 mswsock advapi32 shell32 ole32 uuid bcrypt
  crypt32 windowscodecs)
