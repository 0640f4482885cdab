# Writes one add_test per function of a Qt Test program (see ZelkQtTest.cmake), in the
# syntax of a CTest script.
include("${PROPERTIES_FILE}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env QT_QPA_PLATFORM=offscreen "${TEST_EXECUTABLE}" -functions
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} -functions failed (${result}):\n${output}")
endif()

# The properties as one argument list; LABELS and ENVIRONMENT gain the defaults.
set(labels "app")
set(environment "QT_QPA_PLATFORM=offscreen")
set(others "")
list(LENGTH ZELK_TEST_PROPERTIES n)
set(i 0)
while(i LESS n)
  list(GET ZELK_TEST_PROPERTIES ${i} key)
  math(EXPR j "${i} + 1")
  list(GET ZELK_TEST_PROPERTIES ${j} value)
  if(key STREQUAL "LABELS")
    string(APPEND labels ";${value}")
  elseif(key STREQUAL "ENVIRONMENT")
    string(APPEND environment ";${value}")
  else()
    string(APPEND others " ${key} [==[${value}]==]")
  endif()
  math(EXPR i "${i} + 2")
endwhile()

string(REPLACE "\n" ";" lines "${output}")
set(text "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    set(test "${TEST_PREFIX}${CMAKE_MATCH_1}")
    string(APPEND text "add_test([==[${test}]==] [==[${TEST_EXECUTABLE}]==] [==[${CMAKE_MATCH_1}]==])\n")
    string(APPEND text "set_tests_properties([==[${test}]==] PROPERTIES LABELS [==[${labels}]==]"
                       " ENVIRONMENT [==[${environment}]==]${others})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${text}")
