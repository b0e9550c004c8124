tavik_bench(repos_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/repos_bench.cpp
  DEPS tavik_engine tavik_platform)
