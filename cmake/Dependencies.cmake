find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
if(VARNEL_TESTS)
  find_package(GTest REQUIRED)
  # For the tests' HTTP servers and clients only. cpp-httplib is built with
  # OpenSSL and zlib support on Debian; its pkg-config file carries the
  # defines that must match, or programs crash at run time.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(VARNEL_BENCH)
  find_package(benchmark REQUIRED)
endif()
