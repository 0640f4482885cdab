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
  # As in the core: *Windows(Test).cpp only for Windows, *Posix(Test).cpp everywhere else.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "Posix(Test)?\\.cpp$")
    foreach(skipped ${ZELK_WINDOWS_SKIPPED_TESTS})
      list(REMOVE_ITEM sources "${PROJECT_SOURCE_DIR}/tests/${skipped}")
    endforeach()
  else()
    list(FILTER sources EXCLUDE REGEX "Windows(Test)?\\.cpp$")
  endif()
  set(target test_${name})
  # Every test program has runtime and state folders of its own (XDG_RUNTIME_DIR,
  # XDG_STATE_HOME; on Windows LOCALAPPDATA), removed when it ends.
  set(user_folders "${PROJECT_SOURCE_DIR}/tests/support/PrivateUserFolders.cpp")
  if(WIN32)
    set(user_folders "${PROJECT_SOURCE_DIR}/tests/support/PrivateUserFoldersWindows.cpp")
  endif()
  add_executable(${target} ${sources} "${user_folders}")
  target_link_libraries(${target} PRIVATE zelk_core GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  # Header-only test helpers (ErrorText.h...) are there for every test folder.
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
  zelk_warnings(${target})
  # A cross-built program is listed when CTest runs it (through the emulator, Wine),
  # not at build time.
  set(discovery)
  if(CMAKE_CROSSCOMPILING)
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${discovery}
                       PROPERTIES LABELS "${name};${ARG_LABELS}" ${ARG_PROPERTIES})
endfunction()

# For a cross build: GoogleTest and GoogleMock from Debian's googletest source
# (/usr/src/googletest), built for the target, under the names find_package(GTest) gives.
macro(zelk_googletest_from_source)
  set(ZELK_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's source, built for a cross build")
  if(NOT EXISTS "${ZELK_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest's source is not at ${ZELK_GOOGLETEST_SOURCE} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory("${ZELK_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  foreach(_lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_lib})
      add_library(GTest::${_lib} ALIAS ${_lib})
    endif()
  endforeach()
endmacro()
