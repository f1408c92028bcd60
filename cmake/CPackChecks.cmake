# Read by cpack before it packs. Every install component must belong to a
# package (see InstallLayout.cmake), or its files would be missing unsaid. And
# the build must be configured for /usr, where the packages install: only then
# are the folders Debian's (the library's multiarch folder, which GNUInstallDirs
# picks for /usr, and Python's dist-packages).
if(CPACK_TLX_UNPACKAGED_COMPONENTS)
  string(REPLACE ";" ", " unpackaged "${CPACK_TLX_UNPACKAGED_COMPONENTS}")
  string(REPLACE ";" ", " known "${CPACK_TLX_KNOWN_COMPONENTS}")
  message(FATAL_ERROR "install components that no package takes: ${unpackaged}; "
    "give their install() a COMPONENT of: ${known}")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_TLX_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the Debian packages install to /usr, but this build is configured for "
    "${CPACK_TLX_CONFIGURED_PREFIX}: configure it with -DCMAKE_INSTALL_PREFIX=/usr")
endif()
# Debian's python3 imports packages' modules from /usr/lib/python3/dist-packages.
list(FIND CPACK_COMPONENTS_ALL python python_at) # cpack reads this without IN_LIST
if(CPACK_GENERATOR STREQUAL "DEB" AND python_at GREATER -1
   AND NOT CPACK_TLX_PYTHON_INSTALL_DIR STREQUAL "lib/python3/dist-packages")
  message(FATAL_ERROR "the module would be installed to /usr/${CPACK_TLX_PYTHON_INSTALL_DIR}, where "
    "Debian's python3 does not look: configure with -DTLX_PYTHON_INSTALL_DIR=lib/python3/dist-packages")
endif()
