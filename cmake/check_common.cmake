# What the build's include checks (check_includes.cmake, check_file_order.cmake)
# share, included by each.

# Fails, naming `script`, unless every variable named after it was given.
function(tavik_require_defined script)
  foreach(name IN LISTS ARGN)
    if(NOT DEFINED ${name})
      message(FATAL_ERROR "${script}: ${name} is not given")
    endif()
  endforeach()
endfunction()

# The number of the line of the file at `path` where `line` first stands.
function(tavik_line_number path line out)
  file(READ ${path} text)
  string(FIND "${text}" "${line}" at)
  string(SUBSTRING "${text}" 0 ${at} before)
  string(REGEX MATCHALL "\n" breaks "${before}")
  list(LENGTH breaks number)
  math(EXPR number "${number} + 1")
  set(${out} ${number} PARENT_SCOPE)
endfunction()
