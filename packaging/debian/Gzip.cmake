# Compresses a file as Debian installs manual pages and changelogs: gzip at its best
# compression, with no name or time stamp inside, so the same input always gives the
# same bytes.
#   cmake -DINPUT=<file> -DOUTPUT=<file.gz> -P Gzip.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND gzip -9 -n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}.part" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Gzip.cmake: cannot compress ${INPUT}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
