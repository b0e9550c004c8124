tavik_bench(crdt_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crdt_bench.cpp
  DEPS tavik_crdt tavik_doc Boost::json)
