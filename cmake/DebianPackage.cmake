# cpack -G DEB: one package of the library, its header, the CMake and pkg-config
# files, tlx and its manual page. dpkg-shlibdeps finds the Debian libraries the
# binaries link; the package's own library gets a shlibs entry of its own.
# The licence is stated in share/doc/PACKAGE/copyright, where Debian keeps it.
set(TLX_PACKAGE_LICENSE "proprietary" CACHE STRING "Licence named in the package's copyright file")
set(TLX_PACKAGE_MAINTAINER "Varo_TlxConverter developers" CACHE STRING "Maintainer field of the package")

set(TLX_PACKAGE_NAME varo-tlxconverter) # Debian allows no capitals or underscores
set(TLX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${TLX_PACKAGE_NAME})
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${TLX_DOC_DIR})

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${TLX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_CONTACT ${TLX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "point cloud to Tlx file converter library and the tlx tool")
set(CPACK_PACKAGE_DESCRIPTION
  "Varo_TlxConverter is a shared library that a host application loads to turn a\n"
  "point cloud, pulled through callbacks, into one spatially blocked Tlx file.\n"
  "The package holds the library, its C header, the CMake package and the\n"
  "pkg-config file for building hosts, and the tlx command-line tool that\n"
  "converts LAS, PLY, PCD and text point files, inspects, verifies, exports and\n"
  "renders Tlx files.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME ${TLX_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_GENERATOR DEB)
include(CPack)
