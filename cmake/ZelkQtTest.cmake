# Qt Test programs for the window (tests/app): each test function is registered with
# CTest on its own, so failures show by name and the functions run in parallel.
#   zelk_add_qt_test(<name> SOURCES ... [LIBS ...] [PROPERTIES <prop> <value> ...])
# The functions are read from the built program ("-functions") after each build, the
# way gtest_discover_tests reads GoogleTest cases.
set(_ZELK_QT_TEST_DISCOVER "${CMAKE_CURRENT_LIST_DIR}/ZelkQtTestDiscover.cmake")

function(zelk_add_qt_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  set(target test_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE Qt6::Test ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  zelk_warnings(${target})

  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  # Properties as "KEY;VALUE" pairs, passed through a file so values may hold ';'.
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  set(props_text "set(ZELK_TEST_PROPERTIES [==[${ARG_PROPERTIES}]==])\n")
  file(GENERATE OUTPUT "${props_file}" CONTENT "${props_text}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "TEST_PREFIX=${name}."
            -D "CTEST_FILE=${ctest_file}" -D "PROPERTIES_FILE=${props_file}"
            -P "${_ZELK_QT_TEST_DISCOVER}"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
