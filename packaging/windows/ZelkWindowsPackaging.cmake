# The Windows deploy folder (cmake --install), the zip and the NSIS installer (cpack).
#
# The folder holds the three programs (zelk-sim.exe, the simulator, is the demo
# device for training) beside every DLL they load that Windows itself
# does not ship (Qt, OpenSSL, libzip, zlib and the GCC runtime), and the Qt plugins
# in the folders Qt looks for beside the program (platforms/, styles/, imageformats/),
# so it runs on a clean Windows. The executables are copied byte for byte: their
# resources (version, icon, embedded packages) stay as built.
set(zelk_programs zelk-loader zelkctl zelk-sim)
foreach(program ${zelk_programs})
  if(NOT TARGET ${program})
    message(FATAL_ERROR "packaging: the program ${program} is not built")
  endif()
endforeach()
install(TARGETS ${zelk_programs} RUNTIME DESTINATION .)

if(NOT ZELK_WINDOWS_SYSROOT)
  message(FATAL_ERROR "packaging: ZELK_WINDOWS_SYSROOT (the Windows libraries) is not set")
endif()
set(_zelk_plugins
  platforms/qwindows.dll
  styles/qwindowsvistastyle.dll
  imageformats/qjpeg.dll imageformats/qgif.dll imageformats/qico.dll)
set(_zelk_plugin_files)
foreach(plugin ${_zelk_plugins})
  set(file "${ZELK_WINDOWS_SYSROOT}/plugins/${plugin}")
  if(EXISTS "${file}")
    get_filename_component(folder "${plugin}" DIRECTORY)
    install(FILES "${file}" DESTINATION "${folder}")
    list(APPEND _zelk_plugin_files "${file}")
  elseif(plugin MATCHES "^(platforms|styles)/")
    message(FATAL_ERROR "packaging: the Qt plugin ${file} is missing")
  endif()
endforeach()

# Where the GCC runtime DLLs of the compiler lie.
set(_zelk_dll_dirs "${ZELK_WINDOWS_SYSROOT}/bin" "${ZELK_WINDOWS_SYSROOT}/lib")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
    get_filename_component(dir "${path}" DIRECTORY)
    list(APPEND _zelk_dll_dirs "${dir}")
  endif()
endforeach()
list(APPEND _zelk_dll_dirs /usr/x86_64-w64-mingw32/lib /usr/x86_64-w64-mingw32/bin)
list(REMOVE_DUPLICATES _zelk_dll_dirs)

# DLLs every Windows has; anything else that stays unresolved fails the install.
set(_zelk_system_dlls
  "^api-ms-" "^ext-ms-"
  "^(advapi32|authz|bcrypt|comctl32|comdlg32|crypt32|d3d11|d3d12|d3d9|dnsapi|dwmapi|dwrite|dxgi|gdi32|imm32)[.]dll$"
  "^(iphlpapi|kernel32|mpr|msvcrt|netapi32|ntdll|ole32|oleaut32|rpcrt4|secur32|setupapi|shcore|shell32)[.]dll$"
  "^(shlwapi|user32|userenv|uxtheme|version|winmm|ws2_32|wtsapi32|dbghelp|ucrtbase|wintrust|normaliz|winhttp)[.]dll$"
  "^winspool[.]drv$")
string(REPLACE ";" "\\;" _zelk_system_dlls_text "${_zelk_system_dlls}")
install(CODE "
  set(ZELK_DEPLOY_FILES \"$<TARGET_FILE:zelk-loader>;$<TARGET_FILE:zelkctl>;$<TARGET_FILE:zelk-sim>;${_zelk_plugin_files}\")
  set(ZELK_DLL_DIRS \"${_zelk_dll_dirs}\")
  set(ZELK_SYSTEM_DLLS \"${_zelk_system_dlls}\")
  set(ZELK_OBJDUMP \"${CMAKE_OBJDUMP}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/DeployDlls.cmake\")
")

set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_PACKAGE_NAME zelk-loader)
set(CPACK_PACKAGE_VENDOR KORVA)
set(CPACK_PACKAGE_VERSION "${ZELK_FILE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Loader and updater for KORVA Zelk network controllers")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY "KORVA Zelk Loader")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "KORVA Zelk Loader")
set(CPACK_PACKAGE_EXECUTABLES "zelk-loader;KORVA Zelk Loader")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
# The demo devices for training: six simulated devices on this PC's loopback
# (127.0.0.1 to 127.0.0.6), in a console window that Ctrl+C or closing it ends.
set(CPACK_NSIS_CREATE_ICONS_EXTRA
    "CreateShortCut '$SMPROGRAMS\\$STARTMENU_FOLDER\\Zelk Demo Devices.lnk' '$INSTDIR\\zelk-sim.exe' '--devices 6 --first-address 127.0.0.1'")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\$MUI_TEMP\\Zelk Demo Devices.lnk'")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_DISPLAY_NAME "KORVA Zelk Loader")
set(CPACK_NSIS_PACKAGE_NAME "KORVA Zelk Loader ${ZELK_FILE_VERSION}")
set(CPACK_NSIS_INSTALLED_ICON_NAME "zelk-loader.exe")
set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/packaging/zelk-loader.ico")
set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/packaging/zelk-loader.ico")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_EXECUTABLE makensis)
# A 64-bit installer, like the programs it installs (NSIS's default stub is 32-bit).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_STRIP_FILES OFF)
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/package")
include(CPack)
