tavik_bench(store_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_bench.cpp
  DEPS tavik_store SQLite::SQLite3)
