tavik_bench(diff_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/diff_bench.cpp
  DEPS tavik_engine tavik_platform)
