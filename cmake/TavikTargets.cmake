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
  # The pointer-overflow check instruments every pointer addition, about a
  # twentieth of the test build; a wrapped pointer that is used is caught by
  # AddressSanitizer. AddressSanitizer checks each access through a call
  # instead of inline code: the same checks, in a tenth less compile time.
  # Its check of a frame used after its function returned runs only when
  # ASAN_OPTIONS asks for it (detect_stack_use_after_return, off by default
  # and in every run of ours), yet compiled in it gives each function with a
  # local whose address is taken a second, unused way to lay out its frame:
  # left out, the same checks run, the test build's code is 7% smaller and
  # its compile a twentieth shorter. Take the parameter out to use that check.
  # A local's scope is marked poisoned and unpoisoned through the run-time's
  # call, as large locals already are, instead of stores to its shadow
  # written out in line: the same check (the same shadow bytes, the same
  # report), in a fiftieth less code and compile time of a test batch.
  target_compile_options(tavik_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=alignment,null,vptr,pointer-overflow
    --param=asan-instrumentation-with-call-threshold=0 --param=asan-use-after-return=0
    --param=use-after-scope-direct-emission-threshold=0
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The sanitizers' runtimes are linked into each program instead of loaded
  # as shared libraries: every checked access calls into AddressSanitizer,
  # and from a shared runtime each such call went through the program's
  # linkage table, an indirect jump more on every load and store; linked in,
  # the same checks cost a fifth less in a test that computes, and a start
  # has two libraries fewer to map and bind.
  target_link_options(tavik_options INTERFACE -fsanitize=address,undefined -static-libasan -static-libubsan)
endif()

# Links go through lld when it is installed (scripts/setup installs it),
# which links the sanitized programs and their debug information in a
# fraction of the default linker's time; without it, the default linker.
find_program(TAVIK_LLD ld.lld)
if(TAVIK_LLD)
  # Keeping the compiler's .text.startup (and .text.unlikely) apart puts
  # every static initialiser of the program side by side: scattered through
  # the code, each one's page fault mapped the code around it, and an idle
  # engine held most of its code resident for start-up it had long finished.
  target_link_options(tavik_options INTERFACE -fuse-ld=lld LINKER:-z,keep-text-section-prefix)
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

include(${CMAKE_CURRENT_LIST_DIR}/TavikUnity.cmake)
if(TAVIK_UNITY_BUILD)
  # A batch can take 3 GiB to compile: no more compiles run at once than the
  # machine's memory holds, whatever -j asks.
  cmake_host_system_information(RESULT tavik_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR tavik_compile_jobs "${tavik_memory_mib} / 3072")
  if(tavik_compile_jobs LESS 1)
    set(tavik_compile_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS tavik_compile=${tavik_compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE tavik_compile)
  # g++ takes every type defined outside the file it compiles for one of a
  # header, and so warns of a class with linkage holding a type local to one
  # file, which is sound in a source file: a coroutine's frame holding a
  # lambda is one. In a batch, every source file is such an outside file.
  # Set for every target, so that all keep the flags of the precompiled
  # headers they share.
  target_compile_options(tavik_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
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
  if("Boost::headers" IN_LIST ARG_DEPS)
    target_link_libraries(${target} PUBLIC tavik_boost)
  endif()
  target_precompile_headers(${target} REUSE_FROM tavik_boost)
  tavik_unity(${target})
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
  tavik_unity(${target})
  # HOME is a folder of the build's own (scripts/test empties it before a
  # run): no test reads the machine user's start-up files or git settings,
  # or writes into their home.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TAVIK_ENGINE_BIN=$<TARGET_FILE:tavik-engine>"
               ENVIRONMENT_MODIFICATION "HOME=set:${TAVIK_TEST_HOME}")
endfunction()
