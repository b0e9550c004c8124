tavik_bench(chat_scale_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chat_scale_bench.cpp
  DEPS tavik_rpc tavik_async tavik_json)
# Drives the engine of the same build; TAVIK_ENGINE_BIN names another, and
# TAVIK_BEFORE_ENGINE_BIN an older one measured beside it in the same run.
add_dependencies(chat_scale_bench tavik-engine)
target_compile_definitions(chat_scale_bench PRIVATE TAVIK_ENGINE_BIN="$<TARGET_FILE:tavik-engine>")
