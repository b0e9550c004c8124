tavik_bench(terminal_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/terminal_bench.cpp
  DEPS tavik_engine tavik_platform)
