tavik_bench(visual_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/visual_bench.cpp
  DEPS tavik_visual)
