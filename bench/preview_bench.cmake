tavik_bench(preview_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/preview_bench.cpp
  DEPS tavik_preview Boost::headers)
