# Read by cpack before it packs: every install component must belong to a
# package (see InstallLayout.cmake), or its files would be missing unsaid.
if(CPACK_TLX_UNPACKAGED_COMPONENTS)
  string(REPLACE ";" ", " unpackaged "${CPACK_TLX_UNPACKAGED_COMPONENTS}")
  string(REPLACE ";" ", " known "${CPACK_TLX_KNOWN_COMPONENTS}")
  message(FATAL_ERROR "install components that no package takes: ${unpackaged}; "
    "give their install() a COMPONENT of: ${known}")
endif()
