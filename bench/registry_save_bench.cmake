tavik_bench(registry_save_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/registry_save_bench.cpp
  DEPS tavik_engine)
