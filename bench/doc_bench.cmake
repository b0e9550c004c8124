tavik_bench(doc_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/doc_bench.cpp
  DEPS tavik_doc)
