# tlx_add_man_page(TARGET): the target's manual page, made from its help texts
# each time the tool is rebuilt, installed to share/man/man1 compressed as Debian
# keeps its pages (gzip -9 -n: no name or time stamp, so the same page gives the
# same bytes).
find_program(TLX_GZIP gzip REQUIRED)

function(tlx_add_man_page target)
  set(page ${CMAKE_BINARY_DIR}/${target}.1)
  set(generator ${PROJECT_SOURCE_DIR}/cmake/ManPageFromHelp.cmake)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${target}> -DOUTPUT=${page}
      -DVERSION=${PROJECT_VERSION} -DSOURCE=${PROJECT_NAME}
      "-DSUMMARY=convert point clouds to Tlx files and inspect them" -P ${generator}
    DEPENDS ${target} ${generator}
    COMMENT "Writing the manual page of ${target} from its help")
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${TLX_GZIP} -9 -n -k -f ${page}
    DEPENDS ${page}
    COMMENT "Compressing the manual page of ${target}")
  add_custom_target(${target}_man_page ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${TLX_COMPONENT_TOOL})
endfunction()
