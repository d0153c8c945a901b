# One row of the rooms' include graph, run as `cmake -P`:
#
#   -DROOM_FLAGS=<file>  the include directories and definitions the room's own sources get
#                        (written by tests/CMakeLists.txt from the room's library)
#   -DHEADER=<header>    the header one of the room's files includes
#   -DEXPECT=builds|refused
#   -DPROBE=<file>       where the one-line source is written
#
# Compiles `#include "<header>"` with the room's flags alone. "refused" passes only when the
# compile fails because the header is not found, so any other breakage does not pass for a
# kept boundary; "builds" rows show the flags reach what the room may use.
#
#   -DSOURCES=<dir> -DEXPECT=in-room  instead: no file under <dir> includes a path that climbs
#                                     out of its folder ("../"), past the include roots.

if(EXPECT STREQUAL "in-room")
  file(GLOB_RECURSE files ${SOURCES}/lib/*.hpp ${SOURCES}/lib/*.cpp ${SOURCES}/src/*.cpp)
  set(climbing "")
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
    foreach(line IN LISTS lines)
      list(APPEND climbing "${file}: ${line}")
    endforeach()
  endforeach()
  if(climbing)
    list(JOIN climbing "\n  " shown)
    message(FATAL_ERROR "includes that climb out of their room:\n  ${shown}")
  endif()
  list(LENGTH files count)
  if(count EQUAL 0)
    message(FATAL_ERROR "no sources under ${SOURCES}/lib and ${SOURCES}/src")
  endif()
  return()
endif()

include(${ROOM_FLAGS})  # compiler, standard, includes, definitions, implicit
list(REMOVE_ITEM includes ${implicit})
list(FILTER definitions EXCLUDE REGEX "^$")  # what link-only usage requirements leave
list(REMOVE_DUPLICATES includes)
list(REMOVE_DUPLICATES definitions)
set(arguments ${standard} -fsyntax-only)
foreach(dir IN LISTS includes)
  list(APPEND arguments -I${dir})
endforeach()
foreach(definition IN LISTS definitions)
  list(APPEND arguments -D${definition})
endforeach()

file(WRITE ${PROBE} "#include \"${HEADER}\"\n")
execute_process(COMMAND ${compiler} ${arguments} ${PROBE} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)

string(REGEX REPLACE "([][+.*?^$()|\\\\])" "\\\\\\1" quoted "${HEADER}")
if(EXPECT STREQUAL "builds")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" should build with the room's flags, and did not:\n${out}")
  endif()
elseif(EXPECT STREQUAL "refused")
  if(status EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" builds with the room's flags: the boundary is open")
  endif()
  if(NOT out MATCHES "${quoted}[^\n]*(No such file|not found)")
    message(FATAL_ERROR "\"${HEADER}\" failed for another reason than not being found:\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT is builds, refused or in-room, not '${EXPECT}'")
endif()
