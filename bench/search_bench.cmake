tavik_bench(search_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/search_bench.cpp
  DEPS tavik_search tavik_base)
