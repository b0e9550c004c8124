# The rooms of an area that is split into one library per room (the engine:
# src/engine/<room>/, built as tavik_engine_<room>) depend downward only, and
# the libraries' links say the order. Every header is included from src/
# ("engine/sessions/sessions.hpp"), so the compiler finds a header of any
# room and an include that runs back up would build unnoticed:
# tavik_layer_check makes the build read each room's includes and fail on one
# that names a room its library does not link.

# The rooms whose libraries `target` links, directly or through other rooms'
# libraries, from the links CMake was given: the one place that says the
# order.
function(tavik_linked_rooms area target out)
  set(rooms "")
  set(seen ${target})
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo current)
    get_target_property(links ${current} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(TARGET ${link})
        get_target_property(aliased ${link} ALIASED_TARGET)
        if(aliased)
          set(link ${aliased})
        endif()
      endif()
      if(link MATCHES "^tavik_${area}_(.+)$" AND NOT link IN_LIST seen)
        list(APPEND seen ${link})
        list(APPEND todo ${link})
        list(APPEND rooms ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endwhile()
  list(SORT rooms)
  set(${out} ${rooms} PARENT_SCOPE)
endfunction()

# tavik_layer_check(<area>): called once every room's library of the area is
# defined. Each folder of src/<area>/ must have its library; before that
# library compiles, a build step reads its folder's includes of
# "<area>/<room>/..." (cmake/check_includes.cmake), and the build fails on
# one whose room is neither the library's own nor one it links.
function(tavik_layer_check area)
  set(base ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB entries RELATIVE ${base} ${base}/*)
  foreach(room IN LISTS entries)
    if(NOT IS_DIRECTORY ${base}/${room})
      continue()
    endif()
    set(target tavik_${area}_${room})
    if(NOT TARGET ${target})
      message(FATAL_ERROR "src/${area}/${room}/ has no library: each room of src/${area}/ is built as its own "
                          "${target} (see cmake/TavikLayers.cmake)")
    endif()
    tavik_linked_rooms(${area} ${target} linked)
    list(JOIN linked "," allowed)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${base}/${room}/*.hpp ${base}/${room}/*.cpp)
    tavik_check_step(${target} includes "${files}" ${CMAKE_CURRENT_BINARY_DIR}/layers/${room}.checked
      "Checking that ${target} includes no room above it" check_includes.cmake
      -D AREA=${area} -D ROOM=${room} -D ROOM_DIR=${base}/${room} -D LIBRARY=${target} -D ALLOWED=${allowed}
      -D TOP=${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()

# tavik_file_order(<target> <file>...): the files of an area built as one
# library (src/<area>/, no rooms), from the bottom up. Each may include, as
# "<area>/<file>", only files before it, so the files stand in one order
# with no circle; before the library compiles, a build step reads their
# includes (cmake/check_file_order.cmake) and fails on one that runs back
# up, and on a file of the folder that the order leaves out.
function(tavik_file_order target)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(area ${dir} NAME)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.hpp ${dir}/*.cpp)
  list(JOIN ARGN "," order)
  tavik_check_step(${target} file_order "${files}" ${CMAKE_CURRENT_BINARY_DIR}/file_order.checked
    "Checking that the files of ${target} include none above them" check_file_order.cmake
    -D AREA=${area} -D DIR=${dir} -D ORDER=${order} -D LIBRARY=${target} -D TOP=${PROJECT_SOURCE_DIR})
endfunction()

# A build step `<target>_<step>` that runs cmake/`script`, given the -D
# definitions that follow it and STAMP=`stamp`, before `target` compiles and
# again whenever one of `files` changes; the script touches `stamp` when the
# files pass.
function(tavik_check_step target step files stamp comment script)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} ${ARGN} -D STAMP=${stamp} -P ${TAVIK_CMAKE_DIR}/${script}
    DEPENDS ${files} ${TAVIK_CMAKE_DIR}/${script} ${TAVIK_CMAKE_DIR}/check_common.cmake
    COMMENT "${comment}"
    VERBATIM)
  add_custom_target(${target}_${step} DEPENDS ${stamp})
  add_dependencies(${target} ${target}_${step})
endfunction()

set(TAVIK_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
