include(${PROJECT_SOURCE_DIR}/tests/support/model_provider.cmake)
include(${PROJECT_SOURCE_DIR}/tests/support/runtime.cmake)
tavik_bench(harness_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/harness_bench.cpp
  DEPS tavik_codex tavik_harness tavik_json tavik_model_provider tavik_test_runtime)
