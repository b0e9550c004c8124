# The loopback GitHub stand-in over TLS, a library of its own so that the
# benchmarks, which build without the tests, can serve `gh` with it too.
# Included by the tests and by the benchmarks; the first inclusion declares it.
include_guard(GLOBAL)
add_library(tavik_github_standin STATIC ${CMAKE_CURRENT_LIST_DIR}/github_standin.cpp)
target_include_directories(tavik_github_standin PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(tavik_github_standin PUBLIC tavik_options PRIVATE tavik_json tavik_platform tavik_boost OpenSSL::SSL)
target_precompile_headers(tavik_github_standin REUSE_FROM tavik_boost)
