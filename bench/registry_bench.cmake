tavik_bench(registry_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/registry_bench.cpp
  DEPS tavik_doc)
