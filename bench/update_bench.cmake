tavik_bench(update_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_bench.cpp
  DEPS tavik_update tavik_platform tavik_base)
# The update tests' loopback release feed, a header of its own.
target_include_directories(update_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
