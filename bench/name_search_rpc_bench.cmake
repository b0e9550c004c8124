tavik_bench(name_search_rpc_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/name_search_rpc_bench.cpp
  DEPS tavik_rpc tavik_json)
# Drives the engine of the same build; TAVIK_ENGINE_BIN names another, and
# TAVIK_BEFORE_ENGINE_BIN an older one measured beside it in the same run.
add_dependencies(name_search_rpc_bench tavik-engine)
target_compile_definitions(name_search_rpc_bench PRIVATE TAVIK_ENGINE_BIN="$<TARGET_FILE:tavik-engine>")
