find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_ARGON2 REQUIRED IMPORTED_TARGET libargon2)
harbolite_fuzz(token_fuzz SOURCES src/server/tokens.cpp src/server/passwords.cpp src/server/request_guard.cpp
               src/server/base64.cpp src/core/utf8.cpp src/core/text.cpp src/platform/linux/crypto.cpp
               src/platform/linux/memory.cpp
               LIBS OpenSSL::Crypto PkgConfig::FUZZ_ARGON2 fuzz::boost_json fmt::fmt-header-only)
