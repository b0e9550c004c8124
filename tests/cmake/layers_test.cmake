# The layer check (cmake/TavikLayers.cmake) on the four-room area of layers/,
# copied to WORK and built there with GENERATOR and COMPILER:
# - includes that run down, directly or through a link of a link, build;
# - an include that runs back up, and one of a room beside that the library
#   does not link, fail the build, each named with its file, line and include;
# - a link added in CMake allows what it links, with no other change;
# - a room's folder without a library of its own fails the configure;
# - in an area built as one library, a file that includes one above it in
#   the files' order fails the build, named with its file, line and include,
#   and so does a file the order leaves out.
cmake_minimum_required(VERSION 3.25)

foreach(name IN ITEMS FIXTURE WORK GENERATOR COMPILER TAVIK_CMAKE_DIR)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "layers_test.cmake: ${name} is not given")
  endif()
endforeach()
set(source ${WORK}/source)
set(binary ${WORK}/binary)
set(engine ${source}/src/engine)

# Runs `cmake ARGS...`; `outcome` gets its exit code and `said` what it printed.
function(run_cmake)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(outcome ${code} PARENT_SCOPE)
  set(said "${out}${err}" PARENT_SCOPE)
endfunction()

function(configure_and_build)
  run_cmake(-S ${source} -B ${binary} -G ${GENERATOR} -D CMAKE_CXX_COMPILER=${COMPILER}
            -D TAVIK_CMAKE_DIR=${TAVIK_CMAKE_DIR} ${ARGN})
  if(outcome EQUAL 0)
    run_cmake(--build ${binary})
  endif()
  set(outcome ${outcome} PARENT_SCOPE)
  set(said "${said}" PARENT_SCOPE)
endfunction()

function(expect_success step)
  if(NOT outcome EQUAL 0)
    message(FATAL_ERROR "${step}: expected to succeed, failed with:\n${said}")
  endif()
endfunction()

function(expect_failure step)
  if(outcome EQUAL 0)
    message(FATAL_ERROR "${step}: expected to fail, succeeded with:\n${said}")
  endif()
  foreach(wanted IN LISTS ARGN)
    string(FIND "${said}" "${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${step}: expected the output to name\n  ${wanted}\nit said:\n${said}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(COPY ${FIXTURE}/ DESTINATION ${source})

configure_and_build()
expect_success("includes that run down")

file(WRITE ${engine}/bottom/upward.hpp "#pragma once\n\n#include \"engine/top/top.hpp\"\n")
file(APPEND ${engine}/middle/middle.cpp "#include \"engine/side/side.hpp\"\n")
run_cmake(--build ${binary})
expect_failure("an include back up and one beside"
  "src/engine/bottom/upward.hpp:3: #include \"engine/top/top.hpp\": tavik_engine_bottom does not link tavik_engine_top"
  "src/engine/middle/middle.cpp:6: #include \"engine/side/side.hpp\": tavik_engine_middle does not link tavik_engine_side"
  "src/engine/middle/ may include bottom, middle\n")

file(REMOVE ${engine}/bottom/upward.hpp)
configure_and_build(-D MIDDLE_LINKS_SIDE=ON)
expect_success("the room beside, once linked")

file(WRITE ${engine}/stray/stray.cpp "int stray() { return 0; }\n")
configure_and_build()
expect_failure("a room without a library" "src/engine/stray/ has no library")

set(flat ${source}/src/flat)
file(REMOVE_RECURSE ${engine}/stray)
file(READ ${flat}/low.cpp low)
file(APPEND ${flat}/low.cpp "#include \"flat/high.hpp\"\n")
configure_and_build()
expect_failure("a file that includes one above it" "src/flat/low.cpp:4: #include \"flat/high.hpp\"")

file(WRITE ${flat}/low.cpp "${low}")
file(WRITE ${flat}/stray.hpp "#pragma once\n")
configure_and_build()
expect_failure("a file the order leaves out" "src/flat/stray.hpp has no place in the order")

file(REMOVE ${flat}/stray.hpp)
configure_and_build()
expect_success("the files in their order again")

file(REMOVE_RECURSE ${WORK})
