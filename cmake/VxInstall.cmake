# What `cmake --install` puts in place, and the Debian package CPack makes of
# it. Front ends add their own files (the IFD handler, its reader.conf.d entry
# and bundle) with install() rules in their folders.
include(GNUInstallDirs)

install(TARGETS vortanex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VX_ROOT}/tools/completion/vortanex.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vortanex)
# Wireshark loads the Lua scripts of its global plugin folder.
install(FILES ${VX_ROOT}/tools/wireshark/vortanex.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
install(FILES ${VX_ROOT}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The manual page is written at build time from the command's own --help texts.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/vortanex.1
    COMMAND ${Python3_EXECUTABLE} ${VX_ROOT}/tools/vortanex/make_man.py $<TARGET_FILE:vortanex> ${PROJECT_VERSION}
            ${CMAKE_BINARY_DIR}/vortanex.1
    DEPENDS vortanex ${VX_ROOT}/tools/vortanex/make_man.py
    COMMENT "Writing the vortanex(1) manual page from --help")
  add_custom_target(vx_man ALL DEPENDS ${CMAKE_BINARY_DIR}/vortanex.1)
  install(FILES ${CMAKE_BINARY_DIR}/vortanex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vortanex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vortanex developers <vortanex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VORTANEX smart-card reader driver in a user-mode host kernel, with an emulated reader")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries the executables link are found by dpkg-shlibdeps; the
# PC/SC library the IFD handler is loaded beside is named, and pcscd is what
# most people use the handler with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpcsclite1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pcsc-tools, tshark")
include(CPack)
