# tlx_add_man_page(TARGET): the target's manual page, made from its help texts
# each time the tool is rebuilt, installed to share/man/man1.
function(tlx_add_man_page target)
  set(page ${CMAKE_BINARY_DIR}/${target}.1)
  set(generator ${PROJECT_SOURCE_DIR}/cmake/ManPageFromHelp.cmake)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${target}> -DOUTPUT=${page}
      -DVERSION=${PROJECT_VERSION} -DSOURCE=${PROJECT_NAME}
      "-DSUMMARY=convert point clouds to Tlx files and inspect them" -P ${generator}
    DEPENDS ${target} ${generator}
    COMMENT "Writing the manual page of ${target} from its help")
  add_custom_target(${target}_man_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
