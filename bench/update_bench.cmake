tavik_bench(update_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_bench.cpp
  DEPS tavik_update tavik_platform)
