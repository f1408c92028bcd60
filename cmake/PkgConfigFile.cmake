# The pkg-config file finds its prefix from its own folder (${pcfiledir}), so it
# stays right for a prefix chosen only at install time (cmake --install
# --prefix, or CPack's staging). Folders given as absolute paths stay absolute.
set(TLX_PC_DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

function(tlx_pc_folder result folder)
  if(IS_ABSOLUTE "${folder}")
    set(${result} "${folder}" PARENT_SCOPE)
  else()
    set(${result} "\${prefix}/${folder}" PARENT_SCOPE)
  endif()
endfunction()

if(IS_ABSOLUTE "${TLX_PC_DESTINATION}")
  set(TLX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # Any prefix works as the anchor; only the climb from the file's folder matters.
  file(RELATIVE_PATH TLX_PC_CLIMB /anchor/${TLX_PC_DESTINATION} /anchor)
  string(REGEX REPLACE "/$" "" TLX_PC_CLIMB "${TLX_PC_CLIMB}")
  set(TLX_PC_PREFIX "\${pcfiledir}/${TLX_PC_CLIMB}")
endif()
tlx_pc_folder(TLX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
tlx_pc_folder(TLX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/Varo_TlxConverter.pc.in ${CMAKE_BINARY_DIR}/Varo_TlxConverter.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/Varo_TlxConverter.pc DESTINATION ${TLX_PC_DESTINATION}
  COMPONENT ${TLX_COMPONENT_DEVELOPMENT})
