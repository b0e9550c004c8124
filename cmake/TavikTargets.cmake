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
  target_compile_options(tavik_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=alignment,null,vptr,pointer-overflow
    --param=asan-instrumentation-with-call-threshold=0
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tavik_options INTERFACE -fsanitize=address,undefined)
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

# Unity builds: with TAVIK_UNITY_BUILD on, each library and
# test program compiles its files in batches of up to TAVIK_UNITY_BATCH_SIZE,
# one compiler run per batch, so the standard, Asio and GoogleTest headers
# are read and their templates compiled once per batch instead of once per
# file. Configure with -DTAVIK_UNITY_BUILD=OFF to compile file by file, which
# also checks that each file includes what it uses.
#
# A batch is a generated file that includes its sources by paths relative to
# itself, so that it reads the same in every clone and the compiler cache
# serves one clone what another compiled (CMake's own UNITY_BUILD writes
# absolute paths). Files of a batch share one translation unit, so their
# anonymous namespaces meet:
# - the log target every file names `kTarget` is renamed per file;
# - the macros a file defines are undefined after it;
# - two files never share a batch when one declares at the left margin a
#   name (a type, alias, constant or function of its own) that the other
#   declares too or brings in with a test header, or when one brings in a
#   namespace (`tavik::doc::testing`) that the other's unqualified name
#   (`testing::`) would then find instead of the one it means; so the usual
#   redefinitions, overloads of one file's helper picked by another file's
#   call, and shadowed namespaces are kept apart (see tavik_unity_scan).
# What the scan cannot see, such as a file's own name hiding a library's
# that another file calls unqualified, shows as a rule as a compile error;
# such a file is marked SKIP_UNITY_BUILD_INCLUSION in its CMakeLists and
# compiles on its own. Files given different TAVIK_UNITY_GROUP source
# properties never share a batch either, so that a library can be cut into
# compiles that run side by side. The batches are drawn when CMake runs;
# after an edit that adds a clashing name, run CMake again to draw them anew.

# The names `path` declares at the left margin (`own`); the names and
# namespaces the test headers it includes declare, through the headers they
# include in turn (`brought`, `namespaces`); the namespaces it names
# unqualified, as found from its own namespace (`named`); and the macros it
# defines (`macros`).
function(tavik_unity_scan path prefix)
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  # Read as text, not as a CMake list: a line's ';', '[' or ']' would bend
  # the list's splitting.
  file(READ ${path} text)
  string(REGEX REPLACE "[][;]" "" text "${text}")
  string(REGEX MATCHALL "[^:A-Za-z0-9_]${id}::|using namespace ${id}" named "${text}")
  list(TRANSFORM named REPLACE "^(.|using namespace )(${id}).*" "\\2")
  list(REMOVE_DUPLICATES named)
  string(REPLACE "\n" ";" lines "${text}")
  set(own "")
  set(brought "")
  set(namespaces "")
  set(home "")
  set(macros "")
  get_filename_component(here ${path} DIRECTORY)
  foreach(line IN LISTS lines)
    if(NOT home AND line MATCHES "^namespace ([A-Za-z0-9_:]+) *{")
      set(home ${CMAKE_MATCH_1})
    endif()
    if(line MATCHES "^#define (${id})")
      list(APPEND macros ${CMAKE_MATCH_1})
    elseif(line MATCHES "^#include \"([^\"]+\\.hpp)\"")
      set(header "")
      foreach(dir IN ITEMS ${here} ${PROJECT_SOURCE_DIR}/tests)
        if(EXISTS ${dir}/${CMAKE_MATCH_1})
          set(header ${dir}/${CMAKE_MATCH_1})
          break()
        endif()
      endforeach()
      if(header)
        get_property(known GLOBAL PROPERTY tavik_unity_header_${header} SET)
        if(NOT known)
          set_property(GLOBAL PROPERTY tavik_unity_header_${header} "")  # against include cycles
          tavik_unity_scan(${header} header)
          set_property(GLOBAL PROPERTY tavik_unity_header_${header}
            ${header_own} ${header_namespaces} ${header_brought})
          set_property(GLOBAL PROPERTY tavik_unity_header_ns_${header} ${header_namespaces})
        endif()
        get_property(names GLOBAL PROPERTY tavik_unity_header_${header})
        get_property(spaces GLOBAL PROPERTY tavik_unity_header_ns_${header})
        list(APPEND brought ${names})
        list(APPEND namespaces ${spaces})
      endif()
    elseif(line MATCHES "^namespace (${id}::${id}::[A-Za-z0-9_:]+) *{")
      list(APPEND namespaces ${CMAKE_MATCH_1})
    elseif(line MATCHES "^(namespace|template|static_assert|TEST|INSTANTIATE|#)")
    elseif(line MATCHES "^(struct|class|union|enum class|enum) (${id})")
      list(APPEND own ${CMAKE_MATCH_2})
    elseif(line MATCHES "^using (${id}) *=")
      list(APPEND own ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[A-Za-z_][^=(]*[ *&](${id}) *[=({]")
      list(APPEND own ${CMAKE_MATCH_1})
    endif()
  endforeach()
  # A namespace named unqualified is looked for first inside the file's own.
  if(home)
    list(TRANSFORM named PREPEND "${home}::")
    if(namespaces)
      list(REMOVE_ITEM named ${namespaces})
    endif()
  endif()
  list(REMOVE_ITEM own kTarget)
  list(REMOVE_DUPLICATES own)
  list(REMOVE_DUPLICATES brought)
  set(${prefix}_own ${own} PARENT_SCOPE)
  set(${prefix}_brought ${brought} PARENT_SCOPE)
  set(${prefix}_named ${named} PARENT_SCOPE)
  set(${prefix}_namespaces ${namespaces} PARENT_SCOPE)
  set(${prefix}_macros ${macros} PARENT_SCOPE)
endfunction()

# Sets `out` to whether a name of the list `names` is in the list `among`
# (both given by their variables' names).
function(tavik_unity_meets names among out)
  foreach(name IN LISTS ${names})
    if(name IN_LIST ${among})
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(tavik_unity target)
  if(NOT TAVIK_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  # Each file goes to the first batch with room and nothing that clashes with
  # it: what a file declares or names must not meet what the batch declares
  # or brings in, and the other way round.
  set(batches 0)
  foreach(source IN LISTS sources)
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT source MATCHES "\\.cpp$" OR skip)
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE)
    tavik_unity_scan(${path} file)
    get_source_file_property(group ${source} TAVIK_UNITY_GROUP)
    set(uses ${file_own} ${file_named})
    set(offers ${file_own} ${file_brought})
    set(chosen "")
    set(i 0)
    while(i LESS batches)
      list(LENGTH batch_${i}_files size)
      if(size LESS TAVIK_UNITY_BATCH_SIZE AND batch_${i}_group STREQUAL group)
        tavik_unity_meets(uses batch_${i}_offers clash)
        if(NOT clash)
          tavik_unity_meets(offers batch_${i}_uses clash)
        endif()
        if(NOT clash)
          set(chosen ${i})
          break()
        endif()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(chosen STREQUAL "")
      set(chosen ${batches})
      set(batch_${chosen}_group ${group})
      math(EXPR batches "${batches} + 1")
    endif()
    list(APPEND batch_${chosen}_files ${source})
    list(APPEND batch_${chosen}_uses ${uses})
    list(APPEND batch_${chosen}_offers ${offers})
    list(REMOVE_DUPLICATES batch_${chosen}_uses)
    list(REMOVE_DUPLICATES batch_${chosen}_offers)
    set(undefs "")
    foreach(macro IN LISTS file_macros)
      string(APPEND undefs "#undef ${macro}\n")
    endforeach()
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_BINARY_DIR}/unity ${path})
    list(LENGTH batch_${chosen}_files n)
    string(APPEND batch_${chosen}_text
      "#define kTarget kTarget_${n}\n#include \"${relative}\"\n#undef kTarget\n${undefs}")
  endforeach()
  set(i 0)
  while(i LESS batches)
    list(LENGTH batch_${i}_files size)
    if(size GREATER 1)  # a file alone compiles as itself
      set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${i}.cpp)
      file(CONFIGURE OUTPUT ${out} @ONLY CONTENT
        "// ${target}: files compiled as one (see cmake/TavikTargets.cmake).\n${batch_${i}_text}")
      target_sources(${target} PRIVATE ${out})
      set_source_files_properties(${batch_${i}_files} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
endfunction()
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
