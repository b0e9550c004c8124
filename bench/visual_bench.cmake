tavik_bench(visual_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/visual_bench.cpp
  DEPS tavik_visual)
# The contained checks run the engine of the same build (scripts/bench
# builds everything); TAVIK_ENGINE_BIN names another.
target_compile_definitions(visual_bench PRIVATE TAVIK_ENGINE_BIN="$<TARGET_FILE:tavik-engine>")
