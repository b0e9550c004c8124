# Run by the build (see cmake/TavikLayers.cmake), as
#   cmake -D AREA=engine -D ROOM=<room> -D ROOM_DIR=<folder> -D LIBRARY=<target>
#         -D ALLOWED=<room>,<room>,... -D TOP=<checkout> -D STAMP=<file> -P check_includes.cmake
# Reads every include of "<AREA>/<room>/..." in the files of ROOM_DIR and
# fails, naming each file, line and include, when the room is neither ROOM
# nor one of ALLOWED, the rooms whose libraries LIBRARY links. Touches STAMP
# when none is.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)

tavik_require_defined(check_includes.cmake AREA ROOM ROOM_DIR LIBRARY TOP STAMP)
string(REPLACE "," ";" allowed "${ALLOWED}")
list(APPEND allowed ${ROOM})

file(GLOB_RECURSE files ${ROOM_DIR}/*.hpp ${ROOM_DIR}/*.cpp)
list(SORT files)
set(found "")
foreach(path IN LISTS files)
  file(STRINGS ${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${AREA}/[^/\">]+/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[\"<]${AREA}/([^/\">]+)/[^\">]*[\">]" written "${line}")
    set(room ${CMAKE_MATCH_1})
    if(room IN_LIST allowed)
      continue()
    endif()
    # Only a wrong include pays for finding its line.
    tavik_line_number(${path} "${line}" number)
    file(RELATIVE_PATH shown ${TOP} ${path})
    string(APPEND found "  ${shown}:${number}: #include ${written}: "
                        "${LIBRARY} does not link tavik_${AREA}_${room}\n")
  endforeach()
endforeach()

if(found)
  list(REMOVE_DUPLICATES allowed)
  list(SORT allowed)
  list(JOIN allowed ", " may)
  message(FATAL_ERROR "An include runs back up the rooms of src/${AREA}/, whose order is their libraries' links "
                      "(src/${AREA}/CMakeLists.txt):\n${found}"
                      "Of these rooms,\n  src/${AREA}/${ROOM}/ may include ${may}\n"
                      "Link the library to the room it needs, if that room is below it, or move what is "
                      "shared down.")
endif()
file(TOUCH ${STAMP})
