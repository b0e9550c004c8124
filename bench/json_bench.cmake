tavik_bench(json_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cpp
  DEPS tavik_json Boost::json)
