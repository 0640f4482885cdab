# The program version: the top-level project's version as four numbers, written as
# the version block into each executable's resource archive after it is linked.
foreach(_part MAJOR MINOR PATCH TWEAK)
  if("${CMAKE_PROJECT_VERSION_${_part}}" STREQUAL "")
    list(APPEND _zelk_version_parts 0)
  else()
    list(APPEND _zelk_version_parts "${CMAKE_PROJECT_VERSION_${_part}}")
  endif()
endforeach()
list(JOIN _zelk_version_parts "." ZELK_FILE_VERSION)
unset(_zelk_version_parts)

set(_ZELK_VERSION_RC_IN "${CMAKE_CURRENT_LIST_DIR}/ZelkVersion.rc.in")

# The version block's translation: language 0x0C09, code page 0x04E4.
set(ZELK_VERSION_LANGUAGE 0C09)
set(ZELK_VERSION_CODE_PAGE 04E4)

# Stamps the target's executable with the version block (ZELK_VERSION_LANGUAGE,
# ZELK_VERSION_CODE_PAGE, FileVersion = ZELK_FILE_VERSION) as a post-build step. On
# Windows the executable carries a VERSIONINFO resource instead, compiled from a .rc
# written here (with the company and product, and the icon when one is given).
#   zelk_stamp_version(<target> [DESCRIPTION <text>] [ICON <file.ico>])
function(zelk_stamp_version target)
  if(WIN32)
    cmake_parse_arguments(ARG "" "DESCRIPTION;ICON" "" ${ARGN})
    set(ZELK_RC_TARGET "${target}")
    string(REPLACE "." "," ZELK_RC_VERSION_COMMAS "${ZELK_FILE_VERSION}")
    set(ZELK_RC_DESCRIPTION "${ARG_DESCRIPTION}")
    if(NOT ZELK_RC_DESCRIPTION)
      set(ZELK_RC_DESCRIPTION "${target}")
    endif()
    set(ZELK_RC_ICON "")
    if(ARG_ICON)
      set(ZELK_RC_ICON "1 ICON \"${ARG_ICON}\"")
    endif()
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
    configure_file("${_ZELK_VERSION_RC_IN}" "${rc}" @ONLY)
    target_sources(${target} PRIVATE "${rc}")
    return()
  endif()
  add_dependencies(${target} zelk-stamp)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND zelk-stamp "$<TARGET_FILE:${target}>" "${ZELK_FILE_VERSION}" "${ZELK_VERSION_LANGUAGE}"
            "${ZELK_VERSION_CODE_PAGE}"
    COMMENT "Stamping ${target} with version ${ZELK_FILE_VERSION}"
    VERBATIM)
endfunction()
