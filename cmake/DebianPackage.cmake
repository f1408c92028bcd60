# cpack -G DEB: one Debian package per role, laid out as Debian lays out a
# shared library (see InstallLayout.cmake for the components and names):
#   libvaro-tlxconverter1      component library
#   libvaro-tlxconverter-dev   components development and examples
#   varo-tlxconverter          component tool
#   python3-varo-tlx           component python, when the module is built
# dpkg-shlibdeps finds what the binaries link, our own library included (through
# the shlibs of the package being built, below); the -dev package takes the
# library of its own version. Each package has the copyright file, the Debian
# changelog and nothing else of Debian's in its documentation folder.
set(TLX_DEB_MAINTAINER "Varo_TlxConverter authors <maintainers@varo-tlxconverter.example>"
  CACHE STRING "Maintainer field of the packages: a name and a mail address")
set(TLX_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages (VERSION-REVISION)")
set(TLX_DEB_VERSION ${PROJECT_VERSION}-${TLX_DEBIAN_REVISION})

# The components that something was installed into so far; the documentation
# below adds none of its own.
get_cmake_property(tlx_components COMPONENTS)
set(tlx_packaged "")
foreach(component IN LISTS TLX_KNOWN_COMPONENTS)
  if(component IN_LIST tlx_components)
    list(APPEND tlx_packaged ${component})
  endif()
endforeach()
set(tlx_unpackaged ${tlx_components})
list(REMOVE_ITEM tlx_unpackaged ${TLX_KNOWN_COMPONENTS})
include(${CMAKE_CURRENT_LIST_DIR}/ThirdPartyNotices.cmake)

# The files Debian wants in every package's documentation folder; packages only,
# never a plain cmake --install.
set(tlx_debian_dir ${CMAKE_BINARY_DIR}/debian)
# Also without the tools (the fuzz build), whose manual page finds gzip otherwise.
find_program(TLX_GZIP gzip REQUIRED)
tlx_write_debian_copyright(${tlx_debian_dir}/copyright "${TLX_DEB_MAINTAINER}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${tlx_debian_dir}/changelog.Debian @ONLY)
find_program(TLX_GZIP gzip REQUIRED)  # also without the tools, whose man page finds it otherwise
execute_process(COMMAND ${TLX_GZIP} -9 -n -k -f ${tlx_debian_dir}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
function(tlx_debian_docs component package)
  install(FILES ${tlx_debian_dir}/copyright ${tlx_debian_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

# The notices of what tlx and its page carry, beside the page (every install).
get_property(tlx_page_built GLOBAL PROPERTY TLX_VIEW_PAGE_BUILT)
if(tlx_page_built)
  tlx_write_third_party_notices(${CMAKE_BINARY_DIR}/third-party-notices.txt)
  install(FILES ${CMAKE_BINARY_DIR}/third-party-notices.txt
    DESTINATION ${CMAKE_INSTALL_DATADIR}/tlx/web COMPONENT ${TLX_COMPONENT_TOOL})
endif()

# tlx_debian_description(VARIABLE SUMMARY PARAGRAPH...): a Description field,
# the paragraphs wrapped to 78 columns; CPack indents the lines and marks the
# empty ones as Debian's format wants.
function(tlx_debian_description result summary)
  set(text "${summary}")
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE 2 ${last})
    if(index GREATER 2)
      string(APPEND text "\n")
    endif()
    # ARGVn keeps a paragraph's semicolons, which the word list would eat.
    string(REPLACE ";" "@SEMICOLON@" paragraph "${ARGV${index}}")
    string(REGEX REPLACE "[ \n]+" ";" words "${paragraph}")
    set(line "")
    foreach(word IN LISTS words)
      string(REPLACE "@SEMICOLON@" ";" measured "${line} ${word}")
      string(LENGTH "${measured}" length)
      if(line AND length GREATER 78)
        string(APPEND text "\n${line}")
        set(line "")
      endif()
      if(line)
        string(APPEND line " ")
      endif()
      string(APPEND line "${word}")
    endforeach()
    string(APPEND text "\n${line}")
  endforeach()
  string(REPLACE "@SEMICOLON@" ";" text "${text}")
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

set(tlx_formats "LAS, LAZ, COPC, E57, PLY, PCD and text (XYZ, PTS, CSV, TXT)")
set(tlx_about "Varo_TlxConverter turns a point cloud, pulled from a host program through
  callbacks, into one spatially blocked Tlx file: the points sorted into boxes of bounded
  size, each box one block in random order, so that any prefix of a block is a sample of it.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${TLX_DEB_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
tlx_debian_description(CPACK_DEBIAN_LIBRARY_DESCRIPTION "point cloud to Tlx file converter library"
  "${tlx_about}"
  "This package holds the run-time library, libVaro_TlxConverter.so.1, which needs
  nothing but the C and C++ run-time libraries. It writes Tlx files from the points its
  host supplies and reads Tlx files back; point files it does not read itself: the tlx
  tool (varo-tlxconverter) and the Python module (python3-varo-tlx) read
  ${tlx_formats} files.")
tlx_debian_docs(${TLX_COMPONENT_LIBRARY} ${TLX_DEB_LIBRARY_PACKAGE})

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${TLX_DEB_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TLX_DEB_LIBRARY_PACKAGE} (= ${TLX_DEB_VERSION})")
# Up to 1.0.0 one package, named as the tool's is now, held everything: the
# header and the CMake and pkg-config files move here on an upgrade.
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "${TLX_DEB_TOOL_PACKAGE} (<< 1.0.0-1)")
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "${TLX_DEB_TOOL_PACKAGE} (<< 1.0.0-1)")
tlx_debian_description(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the Varo_TlxConverter library"
  "${tlx_about}"
  "This package holds what building a host needs: the C header Varo_TlxConverter.h, the
  link libVaro_TlxConverter.so, the CMake package (find_package(Varo_TlxConverter)), the
  pkg-config file (Varo_TlxConverter), the byte layout of a Tlx file (tlx-format.md)
  and examples of hosts and of a reader in
  /usr/share/doc/${TLX_DEB_DEVELOPMENT_PACKAGE}. The library writes and reads
  Tlx files; the host supplies the points, from whatever format it reads.")
tlx_debian_docs(${TLX_COMPONENT_DEVELOPMENT} ${TLX_DEB_DEVELOPMENT_PACKAGE})

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${TLX_DEB_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION science)
tlx_debian_description(CPACK_DEBIAN_TOOL_DESCRIPTION "convert point clouds to Tlx files and inspect them (tlx)"
  "${tlx_about}"
  "This package holds the tlx command and its manual page. tlx convert reads
  ${tlx_formats} point files, several at once, and writes one Tlx file; tlx info, verify,
  export (PLY, LAS, XYZ) and render (PNG) report on, check, convert back and draw Tlx
  files, and tlx view shows one in a web browser through its bundled page (three.js).
  tlx demo converts and shows a built-in scene.")
tlx_debian_docs(${TLX_COMPONENT_TOOL} ${TLX_DEB_TOOL_PACKAGE})

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${TLX_DEB_PYTHON_PACKAGE})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
tlx_debian_description(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python 3 module to write and read Tlx point cloud files"
  "${tlx_about}"
  "This package holds the module varo_tlx for Debian's Python 3: it converts numpy
  arrays, and ${tlx_formats} point files, into Tlx files, and reads Tlx files back into
  numpy arrays. An example is in /usr/share/doc/${TLX_DEB_PYTHON_PACKAGE}/examples.")
if(TLX_COMPONENT_PYTHON IN_LIST tlx_packaged)
  tlx_debian_docs(${TLX_COMPONENT_PYTHON} ${TLX_DEB_PYTHON_PACKAGE})
  # An extension module fits the interpreter's minor version it was built for.
  execute_process(COMMAND /usr/bin/python3 -c "import sys; print('%d.%d' % sys.version_info[:2]); print('%d.%d' % (sys.version_info[0], sys.version_info[1] + 1))"
    OUTPUT_VARIABLE tlx_python_versions OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" tlx_python_versions "${tlx_python_versions}")
  list(GET tlx_python_versions 0 tlx_python_built)
  list(GET tlx_python_versions 1 tlx_python_next)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${tlx_python_built}~), python3 (<< ${tlx_python_next}), python3-numpy")
  # Tiles on a Dask cluster (convert_tiles with a client, `tiles --workers/--scheduler`).
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed")
  # The module's byte code is made at installation and removed before removal, as
  # for Debian's own Python packages: an import by root would otherwise leave
  # __pycache__ folders that outlive the package.
  file(WRITE ${tlx_debian_dir}/python/postinst "#!/bin/sh
set -e
"
    "if [ \"$1\" = configure ] && command -v py3compile >/dev/null 2>&1; then
"
    "  py3compile -p ${TLX_DEB_PYTHON_PACKAGE}
fi
")
  file(WRITE ${tlx_debian_dir}/python/prerm "#!/bin/sh
set -e
"
    "if command -v py3clean >/dev/null 2>&1; then
  py3clean -p ${TLX_DEB_PYTHON_PACKAGE}
"
    "else
  rm -rf ${CMAKE_INSTALL_PREFIX}/${TLX_PYTHON_INSTALL_DIR}/varo_tlx/__pycache__
fi
")
  file(CHMOD ${tlx_debian_dir}/python/postinst ${tlx_debian_dir}/python/prerm
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${tlx_debian_dir}/python/postinst ${tlx_debian_dir}/python/prerm)
endif()

# The shlibs entry of our library (the version is the oldest whose interface
# a binary built now may use: raise it with every function added). It is also
# laid out as the tree of a package being built, with the built library in it:
# dpkg-shlibdeps, finding the library there, takes the dependency of tlx and of
# the module from that entry as it would from an installed package.
set(tlx_soname libVaro_TlxConverter.so.${PROJECT_VERSION_MAJOR})
set(tlx_shlibs_tree ${tlx_debian_dir}/shlibs-tree)
file(WRITE ${tlx_shlibs_tree}/DEBIAN/shlibs
  "libVaro_TlxConverter ${PROJECT_VERSION_MAJOR} ${TLX_DEB_LIBRARY_PACKAGE} (>= ${PROJECT_VERSION})\n")
file(MAKE_DIRECTORY ${tlx_shlibs_tree}/${CMAKE_INSTALL_LIBDIR})
file(CREATE_LINK ${CMAKE_BINARY_DIR}/${tlx_soname} ${tlx_shlibs_tree}/${CMAKE_INSTALL_LIBDIR}/${tlx_soname} SYMBOLIC)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${tlx_shlibs_tree}/${CMAKE_INSTALL_LIBDIR})

# ldconfig runs through dpkg's trigger, once for all packages of a run, not from
# maintainer scripts. CPack writes a postinst and a postrm calling ldconfig into
# a package with a library under /usr/lib unless the package names scripts of
# its own: the two names below stand for that and are no files, so the package
# has no maintainer scripts at all.
file(WRITE ${tlx_debian_dir}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${tlx_shlibs_tree}/DEBIAN/shlibs ${tlx_debian_dir}/triggers
  ${tlx_debian_dir}/no-scripts/postinst ${tlx_debian_dir}/no-scripts/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Varo_TlxConverter authors")
set(CPACK_PACKAGE_CONTACT ${TLX_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TLX_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${TLX_DEB_TOOL_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL ${tlx_packaged})
# A component no package takes would be left out of every package unsaid, and
# a build for another prefix has its folders laid out for that prefix.
set(CPACK_TLX_UNPACKAGED_COMPONENTS "${tlx_unpackaged}")
set(CPACK_TLX_KNOWN_COMPONENTS "${TLX_KNOWN_COMPONENTS}")
set(CPACK_TLX_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_TLX_PYTHON_INSTALL_DIR "${TLX_PYTHON_INSTALL_DIR}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackChecks.cmake)
set(CPACK_GENERATOR DEB)
include(CPack)
cpack_add_component_group(dev)
cpack_add_component(${TLX_COMPONENT_DEVELOPMENT} GROUP dev)
cpack_add_component(${TLX_COMPONENT_EXAMPLES} GROUP dev)
