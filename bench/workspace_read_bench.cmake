tavik_bench(workspace_read_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/workspace_read_bench.cpp
  DEPS tavik_engine tavik_platform)
