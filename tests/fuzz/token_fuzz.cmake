find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_ARGON2 REQUIRED IMPORTED_TARGET libargon2)
harbolite_fuzz(token_fuzz SOURCES src/server/auth.cpp src/core/utf8.cpp
               LIBS OpenSSL::Crypto PkgConfig::FUZZ_ARGON2 Boost::json fmt::fmt)
