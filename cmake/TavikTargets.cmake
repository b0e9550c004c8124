# Warning and sanitizer settings shared by every target of ours.
add_library(tavik_options INTERFACE)
# Turned off by name: the warning about members a designated initializer
# leaves at their declared defaults (this code's style), and g++ 12's
# mismatched-delete warning on Asio's coroutine frames, which come from and
# go back to Asio's own frame allocator.
target_compile_options(tavik_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# A warning fails the test build, which every change goes through. The
# optimised build keeps them warnings: g++ 12's flow-based checks
# (array-bounds, stringop-overflow) misfire inside the standard library at -O2.
if(TAVIK_WERROR)
  target_compile_options(tavik_options INTERFACE -Werror)
endif()
target_compile_features(tavik_options INTERFACE cxx_std_23)
# Asio and Beast are compiled once, in tavik_boost, instead of inline in every
# file that includes them. All our files must agree on this (mixing the two
# forms breaks the one-definition rule), so it is set here, for every target.
target_compile_definitions(tavik_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
if(TAVIK_SANITIZE)
  # The null, alignment and vptr checks instrument every dereference and
  # member call, which costs a quarter of the test build in the Asio and
  # record-template code; AddressSanitizer reports a null dereference anyway.
  target_compile_options(tavik_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=alignment,null,vptr
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tavik_options INTERFACE -fsanitize=address,undefined)
endif()

# The compiled parts of Asio and Beast. An area that names Boost::headers in
# its DEPS uses them, and tavik_library links this library to it.
add_library(tavik_boost STATIC
  ${PROJECT_SOURCE_DIR}/src/boost_impl/asio.cpp
  ${PROJECT_SOURCE_DIR}/src/boost_impl/beast.cpp)
target_link_libraries(tavik_boost PUBLIC tavik_options Boost::headers Threads::Threads)

# Precompiled headers hold standard and outside headers only, never ours, so
# that an edit to one of our headers rebuilds no more files than it would
# without them. One is built for the libraries (here, in tavik_boost, which
# every library waits for) and one for the test programs (in
# tavik_test_support); every other target reuses one of the two, so they all
# keep the same compile flags. Configure with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to check that each file includes what
# it uses.
set(TAVIK_PCH_STD
  <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <utility> <variant> <vector>)
target_precompile_headers(tavik_boost PRIVATE ${TAVIK_PCH_STD})

# tavik_library(<area> SOURCES ... DEPS ...): the static library of one area,
# `tavik_<area>`, whose headers are included as "<area>/<module>.hpp".
function(tavik_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target tavik_${area})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(tavik::${area} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC tavik_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if("Boost::headers" IN_LIST ARG_DEPS)
    target_link_libraries(${target} PUBLIC tavik_boost)
  endif()
  target_precompile_headers(${target} REUSE_FROM tavik_boost)
endfunction()

# tavik_test(<area> SOURCES ... DEPS ...): one test program per area,
# registered test by test with CTest.
function(tavik_test area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target tavik_${area}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE tavik_options tavik_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(${target} REUSE_FROM tavik_test_support)
  # Each test runs in a process of its own: at a fixed address the program
  # starts without relocating the sanitizers' data first (see the engine's
  # executable), which halves the start of every test.
  if(TAVIK_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TAVIK_ENGINE_BIN=$<TARGET_FILE:tavik-engine>")
endfunction()
