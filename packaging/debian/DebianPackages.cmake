# The Debian packages, made by CPack from these install rules (cpack -G DEB):
#   zelk-loader  the window program and zelkctl, their manual pages, the menu entry,
#                icon and AppStream metadata, zelkctl's bash completion
#   zelk-sim     the simulator: a test tool, in a package of its own
# Both carry the copyright file and the changelog.
#
# The programs are installed stripped. Their version block (and every package
# embedded later) lives in an archive appended to the executable file, which strip
# would cut off: StripProgram.cmake strips the executable proper, then writes the
# version block into the stripped copy. CPACK_STRIP_FILES and install/strip would
# strip after the archive is appended, and stay off.

set(debian_dir "${CMAKE_CURRENT_SOURCE_DIR}/debian")
set(out "${CMAKE_CURRENT_BINARY_DIR}/debian")
set(doc_dir "${CMAKE_INSTALL_DATADIR}/doc")

# ---- Stripped programs ---------------------------------------------------------
set(stripped "")
foreach(program ${zelk_programs})
  add_custom_command(OUTPUT "${out}/bin/${program}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}/bin"
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${program}>" "-DOUTPUT=${out}/bin/${program}"
            "-DSTRIP=${CMAKE_STRIP}" "-DSTAMP=$<TARGET_FILE:zelk-stamp>" "-DVERSION=${ZELK_FILE_VERSION}"
            "-DLANGUAGE=${ZELK_VERSION_LANGUAGE}" "-DCODE_PAGE=${ZELK_VERSION_CODE_PAGE}"
            -P "${debian_dir}/StripProgram.cmake"
    DEPENDS ${program} zelk-stamp "${debian_dir}/StripProgram.cmake"
    COMMENT "Stripping ${program} for the packages"
    VERBATIM)
  list(APPEND stripped "${out}/bin/${program}")
endforeach()

# ---- Compressed manual pages and changelog -------------------------------------
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/man/zelk-loader.1.in" "${out}/zelk-loader.1" @ONLY)
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/man/zelk-sim.1.in" "${out}/zelk-sim.1" @ONLY)
get_property(zelkctl_man_page GLOBAL PROPERTY ZELKCTL_MAN_PAGE)
set(compressed "")
foreach(pair "${out}/zelk-loader.1|zelk-loader.1.gz" "${zelkctl_man_page}|zelkctl.1.gz"
             "${out}/zelk-sim.1|zelk-sim.1.gz" "${debian_dir}/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 input)
  list(GET pair 1 name)
  add_custom_command(OUTPUT "${out}/${name}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${out}/${name}" -P "${debian_dir}/Gzip.cmake"
    DEPENDS "${input}" "${debian_dir}/Gzip.cmake"
    VERBATIM)
  list(APPEND compressed "${out}/${name}")
endforeach()
add_custom_target(zelk_package_files ALL DEPENDS ${stripped} ${compressed})
add_dependencies(zelk_package_files zelkctl_man_page)

# The AppStream metadata, with the project's web address.
set(metainfo invalid.korva.ZelkLoader.metainfo.xml)
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/${metainfo}.in" "${out}/${metainfo}" @ONLY)

# ---- zelk-loader ---------------------------------------------------------------
install(PROGRAMS "${out}/bin/zelk-loader" "${out}/bin/zelkctl" DESTINATION "${CMAKE_INSTALL_BINDIR}"
        COMPONENT loader)
install(FILES "${out}/zelk-loader.1.gz" "${out}/zelkctl.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
        COMPONENT loader)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/bash-completion/zelkctl"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" COMPONENT loader)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/zelk-loader.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
        COMPONENT loader)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/zelk-loader.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" COMPONENT loader)
install(FILES "${out}/${metainfo}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT loader)

# ---- zelk-sim ------------------------------------------------------------------
install(PROGRAMS "${out}/bin/zelk-sim" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT sim)
install(FILES "${out}/zelk-sim.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT sim)

# ---- Both: copyright, changelog, lintian overrides ---------------------------
# lintian finds neither errors nor warnings in the packages (tests/package). A tag
# that is right for a package goes, with its reason, into
# debian/lintian-overrides/<package>, which is then installed.
foreach(package_component "zelk-loader|loader" "zelk-sim|sim")
  string(REPLACE "|" ";" package_component "${package_component}")
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  install(FILES "${debian_dir}/copyright" "${out}/changelog.gz" DESTINATION "${doc_dir}/${package}"
          COMPONENT ${component})
  if(EXISTS "${debian_dir}/lintian-overrides/${package}")
    install(FILES "${debian_dir}/lintian-overrides/${package}"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" COMPONENT ${component})
  endif()
endforeach()

# ---- CPack: one .deb a component -----------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL loader sim)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KORVA Zelk Loader team <zelk-loader@korva.invalid>")
set(CPACK_DEBIAN_PACKAGE_SOURCE zelk-loader)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_LOADER_PACKAGE_NAME zelk-loader)
set(CPACK_DEBIAN_LOADER_PACKAGE_RECOMMENDS "fonts-dejavu-extra")
set(CPACK_DEBIAN_LOADER_PACKAGE_SUGGESTS "zelk-sim")
string(CONCAT CPACK_DEBIAN_LOADER_DESCRIPTION
    "Loader and updater for KORVA Zelk network controllers\n"
    "zelk-loader finds KORVA Zelk devices on the PC's networks, reads their\n"
    "properties, sends them firmware (a file, a ZIP package or a package embedded\n"
    "in the program), loads firmware or a picture into the LCD panel on one of\n"
    "their channels and resets them to factory defaults.\n"
    "\n"
    "zelkctl runs the same jobs from a terminal, on one device or a whole site at\n"
    "a time, and writes a hand-over report of each run.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME zelk-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
string(CONCAT CPACK_DEBIAN_SIM_DESCRIPTION
    "Simulated KORVA Zelk devices for tests and demonstrations\n"
    "zelk-sim plays one or many KORVA Zelk network controllers on loopback or in a\n"
    "test network: discovery, the encrypted channel and every device command, with\n"
    "faults that real devices and networks show. It only ever answers its own\n"
    "device network. A test tool for zelk-loader and zelkctl; a technician does not\n"
    "need it.")
