tavik_bench(sessions_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sessions_bench.cpp
  DEPS tavik_rpc tavik_async tavik_json tavik_store tavik_doc tavik_crdt tavik_proto)
# Drives the engine of the same build (TAVIK_ENGINE_BIN names another), so
# building the benchmark builds the engine too.
add_dependencies(sessions_bench tavik-engine)
target_compile_definitions(sessions_bench PRIVATE TAVIK_ENGINE_BIN="$<TARGET_FILE:tavik-engine>")
