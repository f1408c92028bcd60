# Read by cpack before it packs: every install component must belong to a
# package (see InstallLayout.cmake), or its files would be missing unsaid.
if(CPACK_TLX_UNPACKAGED_COMPONENTS)
  message(FATAL_ERROR "install components that no package takes: ${CPACK_TLX_UNPACKAGED_COMPONENTS}; "
    "give their install() one of: ${CPACK_TLX_KNOWN_COMPONENTS}")
endif()
