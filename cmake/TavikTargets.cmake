# Warning and sanitizer settings shared by every target of ours.
add_library(tavik_options INTERFACE)
target_compile_options(tavik_options INTERFACE -Wall -Wextra)
target_compile_features(tavik_options INTERFACE cxx_std_23)
if(TAVIK_SANITIZE)
  # The null, alignment and vptr checks instrument every dereference and
  # member call, which costs a quarter of the test build in the Asio and
  # record-template code; AddressSanitizer reports a null dereference anyway.
  target_compile_options(tavik_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=alignment,null,vptr
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tavik_options INTERFACE -fsanitize=address,undefined)
endif()

# tavik_library(<area> SOURCES ... DEPS ...): the static library of one area,
# `tavik_<area>`, whose headers are included as "<area>/<module>.hpp".
function(tavik_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target tavik_${area})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(tavik::${area} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC tavik_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tavik_test(<area> SOURCES ... DEPS ...): one test program per area,
# registered test by test with CTest.
function(tavik_test area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target tavik_${area}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE tavik_options tavik_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TAVIK_ENGINE_BIN=$<TARGET_FILE:tavik-engine>")
endfunction()
