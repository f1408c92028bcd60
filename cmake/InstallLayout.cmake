# Where an installation puts things, and which install component (and so which
# Debian package, see DebianPackage.cmake) each part belongs to. Included before
# GNUInstallDirs, so that its choice of the library folder counts.
#
# Every install() names one of these components:
#   library      the run-time library (libVaro_TlxConverter.so.1)
#   development  the header, the .so link, the CMake package, the pkg-config file
#   examples     example hosts and readers, installed to TLX_EXAMPLES_INSTALL_DIR
#   tool         tlx, its manual page, the page of tlx view (everything under
#                tools/ by default)
#   python       the Python module varo_tlx
# A component of another name is refused when the packages are made.
set(TLX_COMPONENT_LIBRARY library)
set(TLX_COMPONENT_DEVELOPMENT development)
set(TLX_COMPONENT_EXAMPLES examples)
set(TLX_COMPONENT_TOOL tool)
set(TLX_COMPONENT_PYTHON python)
set(TLX_KNOWN_COMPONENTS library development examples tool python)

# The Debian packages, named as Debian names a shared library's packages: the
# run-time library after its soname (libVaro_TlxConverter.so.1: lower case,
# '_' as '-', the soname's version appended).
set(TLX_DEB_LIBRARY_PACKAGE libvaro-tlxconverter${PROJECT_VERSION_MAJOR})
set(TLX_DEB_DEVELOPMENT_PACKAGE libvaro-tlxconverter-dev)
set(TLX_DEB_TOOL_PACKAGE varo-tlxconverter) # the name the single package had
set(TLX_DEB_PYTHON_PACKAGE python3-varo-tlx)

# Debian keeps a library in its multiarch folder (lib/x86_64-linux-gnu), which
# GNUInstallDirs picks only for the prefix /usr; the packages install there
# whatever prefix the build was configured with, and /usr/local has the same
# folder on the loader's path. Elsewhere, and when it is given, lib stays.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()

# Examples are documentation of the -dev package, in its own folder.
set(TLX_EXAMPLES_INSTALL_DIR share/doc/${TLX_DEB_DEVELOPMENT_PACKAGE}/examples)
