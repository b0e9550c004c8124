# The loopback model provider, a library of its own so that the benchmarks,
# which build without the tests, can serve Codex with it too. Included by the
# tests and by the benchmarks; the first inclusion declares it.
include_guard(GLOBAL)
add_library(tavik_model_provider STATIC ${CMAKE_CURRENT_LIST_DIR}/model_provider.cpp)
target_include_directories(tavik_model_provider PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(tavik_model_provider PUBLIC tavik_options PRIVATE tavik_json tavik_boost)
target_precompile_headers(tavik_model_provider REUSE_FROM tavik_boost)
