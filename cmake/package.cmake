# How other build systems find an installed hoist (a CMake package and a
# pkg-config file, both carrying the build's configuration), its license,
# and the Debian package that cpack makes from the build tree.

include(CMakePackageConfigHelpers)

set(HOIST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hoist)
configure_package_config_file(cmake/hoistConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/hoistConfig.cmake
  INSTALL_DESTINATION ${HOIST_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_DATADIR)
# 0.x: a new minor version may change what the package gives.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/hoistConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/hoistConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/hoistConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/HoistReserveImage.cmake
              ${PROJECT_BINARY_DIR}/cmake/hoistTargets.cmake
              ${PROJECT_SOURCE_DIR}/cmake/HoistInterpreter.cmake
        DESTINATION ${HOIST_CMAKE_DIR})

# pkg-config takes no paths relative to the file, so the prefix goes in
# when the install runs: `cmake --install --prefix DIR` and a package's
# staging directory both change it after the configure step.
set(HOIST_PC_PREFIX "@HOIST_PC_PREFIX@")
get_property(HOIST_PC_PROGRAMS GLOBAL PROPERTY HOIST_PC_PROGRAMS)
configure_file(cmake/hoist.pc.in ${PROJECT_BINARY_DIR}/cmake/hoist.pc.in @ONLY)
install(CODE "
  get_filename_component(HOIST_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${PROJECT_BINARY_DIR}/cmake/hoist.pc.in\" \"${PROJECT_BINARY_DIR}/cmake/hoist.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/cmake/hoist.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")

# The source that makes a program name the installed hoist as its
# interpreter, for build systems other than CMake (pkg-config's
# interpreter_source); its path too is known only when the install runs.
set(HOIST_PC_IMAGE "@HOIST_PC_IMAGE@")
configure_file(cmake/hoist-interpreter.c.in ${PROJECT_BINARY_DIR}/cmake/hoist-interpreter.c.in @ONLY)
install(CODE "
  get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  set(HOIST_PC_IMAGE \"\${prefix}/${CMAKE_INSTALL_BINDIR}/hoist\")
  configure_file(\"${PROJECT_BINARY_DIR}/cmake/hoist-interpreter.c.in\"
                 \"${PROJECT_BINARY_DIR}/cmake/hoist-interpreter.c\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/cmake/hoist-interpreter.c\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/hoist\")
")

install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB in the build directory.  hoist keeps its symbol table, which
# the gdb extension reads (CPACK_STRIP_FILES stays off); segfill's libraries
# come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME hoist)
set(CPACK_PACKAGE_VENDOR "the hoist developers")
set(CPACK_PACKAGE_CONTACT "hoist developers <hoist@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "hoist PROGRAM ARGS... starts a position-independent ELF program in a process that hoist has prepared: a guard over the lowest 64 KiB, hoist's image at fixed addresses, a debugger rendezvous record, and optionally a range reserved at address zero. The package holds hoist, its 64-entry and reserve images, segfill, hoist-reserve, the headers hoist.h and hoist_layout.h, the gdb extension, the manual pages, a CMake package, a pkg-config file and bash completion.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb, bash-completion")
set(CPACK_GENERATOR DEB)
include(CPack)
