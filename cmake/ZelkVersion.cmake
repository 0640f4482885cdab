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

# The version block's translation: language 0x0C09, code page 0x04E4.
set(ZELK_VERSION_LANGUAGE 0C09)
set(ZELK_VERSION_CODE_PAGE 04E4)

# Stamps the target's executable with the version block (ZELK_VERSION_LANGUAGE,
# ZELK_VERSION_CODE_PAGE, FileVersion = ZELK_FILE_VERSION) as a post-build step.
function(zelk_stamp_version target)
  add_dependencies(${target} zelk-stamp)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND zelk-stamp "$<TARGET_FILE:${target}>" "${ZELK_FILE_VERSION}" "${ZELK_VERSION_LANGUAGE}"
            "${ZELK_VERSION_CODE_PAGE}"
    COMMENT "Stamping ${target} with version ${ZELK_FILE_VERSION}"
    VERBATIM)
endfunction()
