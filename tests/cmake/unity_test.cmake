# The unity batches (cmake/TavikUnity.cmake) drawn for the library of
# unity/, copied to WORK, configured and built there with GENERATOR and
# COMPILER:
# - two files that define one helper each never share a batch;
# - a script's lines inside a raw string literal declare nothing, so its
#   file joins a batch whose file defines what the script's text reads like;
# - two files that declare one alias alike share a batch, and a file whose
#   alias of the same name means another type does not;
# - a file that defines what its own header declares shares a batch with a
#   file that includes the header;
# and the batches compile.
cmake_minimum_required(VERSION 3.25)

include(${TAVIK_CMAKE_DIR}/check_common.cmake)
tavik_require_defined(unity_test.cmake FIXTURE WORK GENERATOR COMPILER)
set(source ${WORK}/source)
set(binary ${WORK}/binary)

file(REMOVE_RECURSE ${WORK})
file(COPY ${FIXTURE}/ DESTINATION ${source})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${source} -B ${binary} -G ${GENERATOR} -D CMAKE_CXX_COMPILER=${COMPILER}
          -D TAVIK_CMAKE_DIR=${TAVIK_CMAKE_DIR}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the fixture does not configure:\n${out}${err}")
endif()

# batch_of_<file>: the batch file that holds it, or "alone".
file(GLOB batches ${binary}/unity/*.cpp)
foreach(name IN ITEMS helper_a helper_b script alias_a alias_b alias_c codec codec_user)
  set(batch_of_${name} alone)
  foreach(batch IN LISTS batches)
    file(READ ${batch} text)
    string(FIND "${text}" "/src/${name}.cpp\"" at)
    if(NOT at EQUAL -1)
      get_filename_component(batch_of_${name} ${batch} NAME)
    endif()
  endforeach()
endforeach()

function(expect_together a b why)
  if(batch_of_${a} STREQUAL "alone" OR NOT batch_of_${a} STREQUAL batch_of_${b})
    message(FATAL_ERROR "${why}: ${a}.cpp is in ${batch_of_${a}}, ${b}.cpp in ${batch_of_${b}}")
  endif()
endfunction()
function(expect_apart a b why)
  if(NOT batch_of_${a} STREQUAL "alone" AND batch_of_${a} STREQUAL batch_of_${b})
    message(FATAL_ERROR "${why}: ${a}.cpp and ${b}.cpp are both in ${batch_of_${a}}")
  endif()
endfunction()

expect_apart(helper_a helper_b "two definitions of one helper")
expect_together(script helper_a "a raw string's lines")
expect_together(alias_a alias_b "one alias declared alike")
expect_apart(alias_a alias_c "one alias name for two types")
expect_together(codec codec_user "a header's definitions and its user")

execute_process(COMMAND ${CMAKE_COMMAND} --build ${binary}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the batches do not compile:\n${out}${err}")
endif()

file(REMOVE_RECURSE ${WORK})
