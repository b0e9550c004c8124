# The tests' small Asio runtime (support/runtime.hpp), a library of its own
# so that the benchmarks, which build without the tests, can use it too.
# Included by the tests and by the benchmarks; the first inclusion declares it.
include_guard(GLOBAL)
add_library(tavik_test_runtime STATIC ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp)
target_include_directories(tavik_test_runtime PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(tavik_test_runtime PUBLIC tavik_options tavik_boost)
