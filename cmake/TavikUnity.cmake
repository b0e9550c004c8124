# Unity builds: the batches each library and test program compiles its
# files in (tavik_unity), and the scan of what a file declares that decides
# which files may share one. Included by TavikTargets.cmake; tried on a small
# project of its own in tests/cmake/unity_test.cmake.
#
# With TAVIK_UNITY_BUILD on, each library and test program compiles its
# files in batches of up to TAVIK_UNITY_BATCH_SIZE, one compiler run per
# batch, so the standard, Asio and GoogleTest headers are read and their
# templates compiled once per batch instead of once per file. Configure with -DTAVIK_UNITY_BUILD=OFF to compile file by file, which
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
#   Two files that declare one alias alike in one namespace (`using Kind =
#   ChangeRequestError::Kind;`) redeclare the same type, which is no clash;
#   nor is a file's definition of what its own header (of the same name)
#   declares. The lines of a raw string literal (a script, a reply) declare
#   nothing.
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
# unqualified, as found from its own namespace (`named`); the macros it
# defines (`macros`); and its aliases, each as "<name>=<namespace>:<type>"
# (`aliases`).
function(tavik_unity_scan path prefix)
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  # Read as text, not as a CMake list: a line's ';', '[' or ']' would bend
  # the list's splitting.
  file(READ ${path} text)
  string(REGEX REPLACE "[][;]" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(own "")
  set(brought "")
  set(namespaces "")
  set(home "")
  set(macros "")
  set(aliases "")
  set(declared "")  # what the file's own header declares, which the file defines
  set(code "")      # the lines outside raw string literals
  set(raw_end "")   # what ends the raw string literal a line is inside
  get_filename_component(here ${path} DIRECTORY)
  get_filename_component(file_stem ${path} NAME_WE)
  foreach(line IN LISTS lines)
    # A raw string literal's lines are text (a script, a reply), not
    # declarations: a line of it at the margin names nothing.
    if(raw_end)
      string(FIND "${line}" "${raw_end}" at)
      if(at EQUAL -1)
        continue()
      endif()
      string(LENGTH "${raw_end}" size)
      math(EXPR at "${at} + ${size}")
      string(SUBSTRING "${line}" ${at} -1 line)
      set(raw_end "")
    endif()
    set(rest "${line}")
    while(rest MATCHES "R\"([^ ()\\\"]*)\\((.*)$")
      set(end ")${CMAKE_MATCH_1}\"")
      set(inside "${CMAKE_MATCH_2}")
      string(FIND "${inside}" "${end}" at)
      if(at EQUAL -1)
        set(raw_end "${end}")
        break()
      endif()
      string(LENGTH "${end}" size)
      math(EXPR at "${at} + ${size}")
      string(SUBSTRING "${inside}" ${at} -1 rest)
    endwhile()
    string(APPEND code "${line}\n")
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
          set_property(GLOBAL PROPERTY tavik_unity_header_own_${header} ${header_own})
        endif()
        get_property(names GLOBAL PROPERTY tavik_unity_header_${header})
        get_property(spaces GLOBAL PROPERTY tavik_unity_header_ns_${header})
        get_filename_component(stem ${header} NAME_WE)
        if(stem STREQUAL file_stem)
          get_property(header_names GLOBAL PROPERTY tavik_unity_header_own_${header})
          list(APPEND declared ${header_names})
        endif()
        list(APPEND brought ${names})
        list(APPEND namespaces ${spaces})
      endif()
    elseif(line MATCHES "^namespace (${id}::${id}::[A-Za-z0-9_:]+) *{")
      list(APPEND namespaces ${CMAKE_MATCH_1})
    elseif(line MATCHES "^(namespace|template|static_assert|TEST|INSTANTIATE|#)")
    elseif(line MATCHES "^(struct|class|union|enum class|enum) (${id})")
      list(APPEND own ${CMAKE_MATCH_2})
    elseif(line MATCHES "^using (${id}) *= *([^;]*)")
      list(APPEND own ${CMAKE_MATCH_1})
      string(REPLACE " " "" meaning "${CMAKE_MATCH_2}")
      list(APPEND aliases "${CMAKE_MATCH_1}=${home}:${meaning}")
    elseif(line MATCHES "^[A-Za-z_][^=(]*[ *&](${id}) *[=({]")
      list(APPEND own ${CMAKE_MATCH_1})
    endif()
  endforeach()
  string(REGEX MATCHALL "[^:A-Za-z0-9_]${id}::|using namespace ${id}" named "${code}")
  list(TRANSFORM named REPLACE "^(.|using namespace )(${id}).*" "\\2")
  list(REMOVE_DUPLICATES named)
  # A namespace named unqualified is looked for first inside the file's own.
  if(home)
    list(TRANSFORM named PREPEND "${home}::")
    if(namespaces)
      list(REMOVE_ITEM named ${namespaces})
    endif()
  endif()
  list(REMOVE_ITEM own kTarget)
  if(declared)
    list(REMOVE_ITEM own ${declared})
  endif()
  list(REMOVE_DUPLICATES own)
  list(REMOVE_DUPLICATES brought)
  set(${prefix}_own ${own} PARENT_SCOPE)
  set(${prefix}_brought ${brought} PARENT_SCOPE)
  set(${prefix}_named ${named} PARENT_SCOPE)
  set(${prefix}_namespaces ${namespaces} PARENT_SCOPE)
  set(${prefix}_macros ${macros} PARENT_SCOPE)
  set(${prefix}_aliases ${aliases} PARENT_SCOPE)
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
        # An alias the batch already declares alike declares nothing new.
        set(new_uses ${uses})
        set(new_offers ${offers})
        foreach(alias IN LISTS file_aliases)
          if(alias IN_LIST batch_${i}_aliases)
            string(REGEX REPLACE "=.*" "" name "${alias}")
            list(REMOVE_ITEM new_uses ${name})
            list(REMOVE_ITEM new_offers ${name})
          endif()
        endforeach()
        tavik_unity_meets(new_uses batch_${i}_offers clash)
        if(NOT clash)
          tavik_unity_meets(new_offers batch_${i}_uses clash)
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
    list(APPEND batch_${chosen}_aliases ${file_aliases})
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
        "// ${target}: files compiled as one (see cmake/TavikUnity.cmake).\n${batch_${i}_text}")
      target_sources(${target} PRIVATE ${out})
      set_source_files_properties(${batch_${i}_files} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
endfunction()
