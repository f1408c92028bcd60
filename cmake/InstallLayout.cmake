# Which install component (and so which Debian package, see
# DebianPackage.cmake) each installed part belongs to.
#
# Every install() names one of these components:
#   library      the run-time library (libVaro_TlxConverter.so.1)
#   development  the header, the .so link, the CMake package, the pkg-config file,
#                the description of the file layout (TLX_DEVELOPMENT_DOC_DIR)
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

# Examples are documentation of the package they are for, in its own folder:
# the hosts and readers in C and C++ of the -dev package, the Python ones of the
# module's package.
set(TLX_DEVELOPMENT_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${TLX_DEB_DEVELOPMENT_PACKAGE})
set(TLX_EXAMPLES_INSTALL_DIR ${TLX_DEVELOPMENT_DOC_DIR}/examples)
set(TLX_PYTHON_EXAMPLES_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/doc/${TLX_DEB_PYTHON_PACKAGE}/examples)
