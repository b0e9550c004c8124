tavik_bench(rpc_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/rpc_watch_bench.cpp
  DEPS tavik_rpc tavik_engine)
# The idle-memory figure runs the engine of the same build (scripts/bench
# builds everything); TAVIK_ENGINE_BIN names another.
target_compile_definitions(rpc_bench PRIVATE TAVIK_ENGINE_BIN="$<TARGET_FILE:tavik-engine>")
