# Warning flags for the project's own targets.
function(zelk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ZELK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Called from a folder under tests/: adds a test program built from its .cpp files, linked with
# the core and GoogleTest, its cases registered with CTest one by one.
#   zelk_add_test_folder(<name> [LIBS ...] [DEFINITIONS ...] [LABELS ...] [PROPERTIES <prop> <value> ...])
# PROPERTIES are further CTest properties of every case. Tests that use UDP port 22266 on
# loopback must never run at the same time: give them PROPERTIES RESOURCE_LOCK udp_22266.
function(zelk_add_test_folder name)
  cmake_parse_arguments(ARG "" "" "LIBS;DEFINITIONS;LABELS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(target test_${name})
  # Every test program has runtime and state folders of its own (XDG_RUNTIME_DIR,
  # XDG_STATE_HOME), removed when it ends.
  add_executable(${target} ${sources} "${PROJECT_SOURCE_DIR}/tests/support/PrivateUserFolders.cpp")
  target_link_libraries(${target} PRIVATE zelk_core GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  # Header-only test helpers (ErrorText.h...) are there for every test folder.
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
  zelk_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${name};${ARG_LABELS}" ${ARG_PROPERTIES})
endfunction()
