tavik_bench(redact_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/redact_bench.cpp
  DEPS tavik_proto)
