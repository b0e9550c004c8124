# Every outside library the build links, found in one place. Packages come
# from Debian (scripts/setup); nothing is downloaded.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)

if(TAVIK_MIMALLOC)
  find_package(mimalloc REQUIRED)
endif()

if(TAVIK_TESTS)
  find_package(GTest REQUIRED)
endif()

if(TAVIK_BENCH)
  find_package(benchmark REQUIRED)
endif()
