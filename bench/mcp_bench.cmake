tavik_bench(mcp_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcp_bench.cpp
  DEPS tavik_mcp tavik_rpc)
