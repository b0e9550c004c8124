include(${PROJECT_SOURCE_DIR}/tests/support/github_standin.cmake)
tavik_bench(change_requests_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/change_requests_bench.cpp
  DEPS tavik_engine tavik_platform tavik_github_standin)
