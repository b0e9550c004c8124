tavik_bench(watch_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watch_bench.cpp
  DEPS tavik_engine_workspace tavik_engine_core tavik_platform tavik_base)
