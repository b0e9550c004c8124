tavik_bench(agent_call_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_call_bench.cpp
  DEPS tavik_rpc tavik_async tavik_json)
# Drives the engine of the same build, both its headless and its mcp mode;
# TAVIK_ENGINE_BIN names another, and TAVIK_BEFORE_ENGINE_BIN an older one
# measured beside it in the same run.
add_dependencies(agent_call_bench tavik-engine)
target_compile_definitions(agent_call_bench PRIVATE TAVIK_ENGINE_BIN="$<TARGET_FILE:tavik-engine>")
