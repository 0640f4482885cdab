# Makes the stripped copy of a built program that the Debian packages install:
#   cmake -DPROGRAM=<built> -DOUTPUT=<copy> -DSTRIP=<strip> -DSTAMP=<zelk-stamp>
#         -DVERSION=<a.b.c.d> -DLANGUAGE=<hex> -DCODE_PAGE=<hex> -P StripProgram.cmake
#
# A program's resources (its version block, and any package embedded later) live in
# an archive appended to the executable file, past everything strip knows of: strip
# would cut them off. So the executable proper (the bytes before the archive) is
# stripped first, and the version block is written into the stripped file after, as
# the build writes it into the linked one; packages are only ever added to the
# installed program. A built program whose archive holds more than its version block
# is refused: stripping would lose the rest.
cmake_minimum_required(VERSION 3.25)

foreach(var PROGRAM OUTPUT STRIP STAMP VERSION LANGUAGE CODE_PAGE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "StripProgram.cmake: -D${var}=... is required")
  endif()
endforeach()

# The archive's footer, the file's last 48 bytes (docs/resource-archive.md): magic[8],
# format version u32, entry count u32, archive start u64, ... (little-endian). A
# program without one (zelk-sim) has no resources: it is stripped whole.
file(SIZE "${PROGRAM}" size)
set(start ${size})
set(stamped FALSE)
if(size GREATER_EQUAL 48)
  math(EXPR footer_at "${size} - 48")
  file(READ "${PROGRAM}" footer OFFSET ${footer_at} LIMIT 48 HEX)
  string(SUBSTRING "${footer}" 0 16 magic)
  if(magic STREQUAL "5a454c4b52535243") # "ZELKRSRC"
    set(stamped TRUE)
  endif()
endif()

# A little-endian integer of the footer: its bytes from the highest down.
function(_footer_number out first count)
  set(hex "")
  math(EXPR last "${first} + ${count} - 1")
  foreach(i RANGE ${last} ${first} -1)
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${footer}" ${at} 2 byte)
    string(APPEND hex "${byte}")
  endforeach()
  math(EXPR value "0x${hex}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()
if(stamped)
  _footer_number(entries 12 4)
  _footer_number(start 16 8)
  if(NOT entries EQUAL 1)
    message(FATAL_ERROR "StripProgram.cmake: the resource archive of ${PROGRAM} holds ${entries} entries; "
                        "only a program with its version block alone can be stripped")
  endif()
  if(start LESS_EQUAL 0 OR start GREATER_EQUAL size)
    message(FATAL_ERROR "StripProgram.cmake: the resource archive of ${PROGRAM} starts at ${start}")
  endif()
endif()

set(work "${OUTPUT}.part")
file(REMOVE "${work}")
execute_process(COMMAND head -c "${start}" "${PROGRAM}" OUTPUT_FILE "${work}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "StripProgram.cmake: cannot copy the executable part of ${PROGRAM}")
endif()
# As Debian's packaging strips a program: everything but what it needs to run, and
# the comment and note sections that only say how it was built.
execute_process(COMMAND "${STRIP}" --remove-section=.comment --remove-section=.note "${work}"
                RESULT_VARIABLE rc ERROR_VARIABLE error)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "StripProgram.cmake: strip failed on ${PROGRAM}: ${error}")
endif()
if(stamped)
  execute_process(COMMAND "${STAMP}" "${work}" "${VERSION}" "${LANGUAGE}" "${CODE_PAGE}"
                  RESULT_VARIABLE rc ERROR_VARIABLE error)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "StripProgram.cmake: cannot write the version block: ${error}")
  endif()
endif()
file(CHMOD "${work}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                 WORLD_EXECUTE)
file(RENAME "${work}" "${OUTPUT}")
