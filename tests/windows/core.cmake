# The tests of the Windows build of the core (top-level CMakeLists.txt with
# cmake/mingw-w64-x86_64.cmake), run under Wine by ctest.

# Statically linked: nothing but the system's DLLs.
find_program(HARBOLITE_OBJDUMP NAMES ${HARBOLITE_MINGW_TRIPLE}-objdump REQUIRED)
add_test(NAME headless_needs_only_system_dlls
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${HARBOLITE_OBJDUMP} "-DPROGRAMS=$<TARGET_FILE:harbolite-headless>"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/imports.cmake)

# The Windows host serving Linux clients on 127.0.0.1: login, sync, chunked
# upload, list, downloads (Python from this machine, the host under Wine).
find_program(HARBOLITE_PYTHON NAMES python3 REQUIRED)
add_test(NAME headless_exe_serves_linux_clients
  COMMAND ${HARBOLITE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/headless_wine_test.py
    ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:harbolite-headless> ${CMAKE_CURRENT_BINARY_DIR}/headless-wine)
set_tests_properties(headless_exe_serves_linux_clients PROPERTIES TIMEOUT 300 RESOURCE_LOCK harbolite_app_data)

# GoogleTest from Debian's sources, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${HARBOLITE_DEPS}/googletest/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# The test programs start through scripts/windows/wine-run, which starts again a
# Wine that fails before the program runs (the listing of the tests included).
set(HARBOLITE_WINE_RUN ${CMAKE_SOURCE_DIR}/scripts/windows/wine-run)

# The core unit tests, the same sources as on Linux.
file(GLOB HARBOLITE_WIN_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*.cpp)
# Stub programs on PATH with POSIX modes and zombies counted in /proc: the
# Windows process start is tested with its own stub in tests/windows.
list(REMOVE_ITEM HARBOLITE_WIN_UNIT_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/unit/firewall_test.cpp)
# Known answers computed with OpenSSL, which the Windows build does not link
# (tests/windows/crypto_test.cpp checks CNG against the same vectors).
list(REMOVE_ITEM HARBOLITE_WIN_UNIT_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/unit/assets_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/token_test.cpp)
add_executable(unit_tests ${HARBOLITE_WIN_UNIT_TESTS})
harbolite_link_manifest(unit_tests)
target_include_directories(unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(unit_tests PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/windows/compat/posix_compat.hpp)
target_link_libraries(unit_tests PRIVATE harbolite_lib GTest::gtest GTest::gmock GTest::gtest_main)
harbolite_test_target(unit_tests)
set_target_properties(unit_tests PROPERTIES CROSSCOMPILING_EMULATOR ${HARBOLITE_WINE_RUN})
# The death test matches stderr with a POSIX regular expression; GoogleTest
# on Windows has only its simple one.
gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300
  TEST_FILTER "-LogInstallDeathTest.WritesFilteredLinesToStderr")

# The file layer and the seam functions the core calls, on Windows itself.
add_executable(core_io_tests ${CMAKE_CURRENT_SOURCE_DIR}/windows/core/file_layer_test.cpp)
harbolite_link_manifest(core_io_tests)
target_include_directories(core_io_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(core_io_tests PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/windows/compat/posix_compat.hpp)
target_link_libraries(core_io_tests PRIVATE harbolite_lib GTest::gtest GTest::gtest_main)
harbolite_test_target(core_io_tests)
set_target_properties(core_io_tests PROPERTIES CROSSCOMPILING_EMULATOR ${HARBOLITE_WINE_RUN})
gtest_discover_tests(core_io_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)

# The over-the-socket HTTP tests, the same sources as on Linux, with the test
# support library (HTTP and websocket client on Winsock, the host driver on
# CreateProcessW).
file(GLOB HARBOLITE_WIN_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
add_library(harbolite_test_support STATIC ${HARBOLITE_WIN_TEST_SUPPORT})
target_include_directories(harbolite_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(harbolite_test_support PUBLIC -include ${CMAKE_CURRENT_SOURCE_DIR}/windows/compat/posix_compat.hpp)
target_link_libraries(harbolite_test_support PUBLIC harbolite_lib GTest::gtest GTest::gmock ws2_32)
# Programs are started by their Windows path: under Wine the build tree is on drive Z:.
target_compile_definitions(harbolite_test_support PRIVATE HARBOLITE_HEADLESS="Z:$<TARGET_FILE:harbolite-headless>")
add_dependencies(harbolite_test_support harbolite-headless)

# netsh for the firewall probe test: records its arguments as the Linux shell stub does.
add_executable(netsh_stub ${CMAKE_CURRENT_SOURCE_DIR}/windows/core/netsh_stub.cpp)
target_compile_options(netsh_stub PRIVATE -municode)
target_link_options(netsh_stub PRIVATE -municode)
target_link_libraries(netsh_stub PRIVATE harbolite_lib)

file(GLOB HARBOLITE_WIN_HTTP_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/http/*.cpp)
add_executable(http_tests ${HARBOLITE_WIN_HTTP_TESTS})
harbolite_link_manifest(http_tests)
target_link_libraries(http_tests PRIVATE harbolite_test_support GTest::gtest_main)
harbolite_test_target(http_tests)
set_target_properties(http_tests PROPERTIES CROSSCOMPILING_EMULATOR ${HARBOLITE_WINE_RUN})
target_compile_definitions(http_tests PRIVATE HARBOLITE_HEADLESS="Z:$<TARGET_FILE:harbolite-headless>"
  HARBOLITE_NETSH_STUB="Z:$<TARGET_FILE:netsh_stub>")
add_dependencies(http_tests harbolite-headless netsh_stub)
# Windows keeps the data folder per user, not per XDG_DATA_HOME: the tests that
# run a server share its catalogue, so they take turns (support/app_data.hpp).
# Left out:
# - SignalStopsTheServer: Windows sends no SIGTERM to another process, and the
#   console break event the driver sends instead is not a signal the host
#   catches (end of input, the Windows way to stop it, is tested).
# - PortInUseLeavesNothingRunning: Wine refuses a second bind to a port held
#   under SO_EXCLUSIVEADDRUSE with WSAEACCES and no message text, where
#   Windows answers WSAEADDRINUSE.
gtest_discover_tests(http_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 300 RESOURCE_LOCK harbolite_app_data
  TEST_FILTER "-Headless.SignalStopsTheServer:ServerLifecycle.PortInUseLeavesNothingRunning")
