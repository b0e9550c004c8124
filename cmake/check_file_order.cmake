# Run by the build (see tavik_file_order in cmake/TavikLayers.cmake), as
#   cmake -D AREA=crdt -D DIR=<folder> -D ORDER=<file>,<file>,... -D LIBRARY=<target>
#         -D TOP=<checkout> -D STAMP=<file> -P check_file_order.cmake
# Reads every include of "<AREA>/<file>" in the files of DIR and fails,
# naming each file, line and include, when the included file does not stand
# before the including one in ORDER; also when a file of DIR is not in
# ORDER, or ORDER names a file DIR lacks. Touches STAMP when all is well.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)

tavik_require_defined(check_file_order.cmake AREA DIR ORDER LIBRARY TOP STAMP)
string(REPLACE "," ";" order "${ORDER}")
file(RELATIVE_PATH shown_dir ${TOP} ${DIR})

file(GLOB files RELATIVE ${DIR} ${DIR}/*.hpp ${DIR}/*.cpp)
list(SORT files)
set(found "")
foreach(name IN LISTS order)
  if(NOT name IN_LIST files)
    string(APPEND found "  ${shown_dir}/${name} is in the order but not in the folder\n")
  endif()
endforeach()
foreach(name IN LISTS files)
  list(FIND order ${name} at)
  if(at EQUAL -1)
    string(APPEND found "  ${shown_dir}/${name} has no place in the order\n")
    continue()
  endif()
  file(STRINGS ${DIR}/${name} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${AREA}/[^/\">]+[\">]")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[\"<]${AREA}/([^/\">]+)[\">]" written "${line}")
    list(FIND order ${CMAKE_MATCH_1} below)
    if(below GREATER_EQUAL 0 AND below LESS at)
      continue()
    endif()
    # Only a wrong include pays for finding its line.
    tavik_line_number(${DIR}/${name} "${line}" number)
    string(APPEND found "  ${shown_dir}/${name}:${number}: #include ${written}\n")
  endforeach()
endforeach()

if(found)
  message(FATAL_ERROR "The files of ${LIBRARY} stand in one order, each including only those before it "
                      "(tavik_file_order in ${shown_dir}/CMakeLists.txt):\n${found}"
                      "Move what both need into a file below them both, or place the file in the order.")
endif()
file(TOUCH ${STAMP})
