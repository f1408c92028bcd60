# What the installed files carry of other projects, and under which licence:
# one table that writes both the Debian copyright file (machine-readable format
# 1.0) and the plain notices installed beside the page of tlx view. The project
# itself is under the MIT licence (LICENSE), which that format calls Expat.
#
# The licence texts are copies, never retyped: Expat is LICENSE's text (the same
# words as three.js's LICENSE and cpp-httplib's Debian copyright file);
# debian/BSD-3-clause.txt and debian/BSD-3-Clause+CLA.txt are the paragraphs of
# those names in the Debian copyright files of libcli11-dev and pybind11-dev. The test third_party_notices compares them, and each
# copyright line, with the sources this build used.

set(TLX_COPYRIGHT_HOLDER "2026 the Varo_TlxConverter authors")

file(READ ${PROJECT_SOURCE_DIR}/web/package.json tlx_page_manifest)
string(JSON tlx_three_version GET "${tlx_page_manifest}" dependencies three)

# tlx_third_party(NAME FILES pattern... COPYRIGHT text LICENSE short-name
#                 USED_IN text [MODULE_ONLY])
# MODULE_ONLY: in the Python module alone, so not among the notices of tlx.
set(TLX_THIRD_PARTY "")
function(tlx_third_party name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "MODULE_ONLY" "COPYRIGHT;LICENSE;USED_IN" "FILES")
  foreach(field FILES COPYRIGHT LICENSE USED_IN MODULE_ONLY)
    set(TLX_THIRD_PARTY_${name}_${field} "${arg_${field}}" PARENT_SCOPE)
  endforeach()
  set(TLX_THIRD_PARTY ${TLX_THIRD_PARTY} ${name} PARENT_SCOPE)
endfunction()

tlx_third_party(three.js
  FILES web/node_modules/three/*
  COPYRIGHT "2010-2024 three.js authors"
  LICENSE Expat
  USED_IN "The page of tlx view, share/tlx/web/app.js, holds three.js ${tlx_three_version} (the npm package three), bundled by esbuild.")
tlx_third_party(CLI11
  FILES usr/include/CLI/*
  COPYRIGHT "2017-2021, University of Cincinnati, developed by Henry Schreiner under NSF AWARD 1414736 and by the respective contributors"
  LICENSE BSD-3-clause
  USED_IN "The tlx program is compiled with the headers of CLI11 (Debian's libcli11-dev) for its command lines and help.")
tlx_third_party(cpp-httplib
  FILES usr/include/httplib.h
  COPYRIGHT "2022 Yuji Hirose"
  LICENSE Expat
  USED_IN "The tlx program is compiled with the header of cpp-httplib (Debian's libcpp-httplib-dev) and linked with its library, for the server of tlx view.")
if(TLX_COMPONENT_PYTHON IN_LIST tlx_packaged)
  tlx_third_party(pybind11
    FILES usr/include/pybind11/*
    COPYRIGHT "2016 Wenzel Jakob <wenzel.jakob@epfl.ch>"
    LICENSE BSD-3-Clause+CLA
    USED_IN "The Python module varo_tlx is compiled with the headers of pybind11 (Debian's pybind11-dev)."
    MODULE_ONLY)
endif()

function(tlx_license_text result name)
  if(name STREQUAL "Expat")
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE text)
    string(FIND "${text}" "Permission is hereby granted" at)
    string(SUBSTRING "${text}" ${at} -1 text)
  else()
    file(READ ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/${name}.txt text)
  endif()
  string(STRIP "${text}" text)
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

# A text as the continuation lines of a field: one space in front, "." for an
# empty line.
function(tlx_dep5_lines result text)
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${result} " ${text}" PARENT_SCOPE)
endfunction()

function(tlx_write_debian_copyright output contact)
  list(JOIN TLX_THIRD_PARTY ", " projects)
  set(text "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${contact}
Comment: ${PROJECT_NAME} is released under the MIT licence, named Expat in this
 format. Its packages also carry code of ${projects}; where, is
 said in the Comment of each.

Files: *
Copyright: ${TLX_COPYRIGHT_HOLDER}
License: Expat
")
  set(licenses Expat)
  foreach(name IN LISTS TLX_THIRD_PARTY)
    list(JOIN TLX_THIRD_PARTY_${name}_FILES " " files)
    string(APPEND text "
Files: ${files}
Copyright: ${TLX_THIRD_PARTY_${name}_COPYRIGHT}
License: ${TLX_THIRD_PARTY_${name}_LICENSE}
Comment: ${TLX_THIRD_PARTY_${name}_USED_IN}
")
    list(APPEND licenses ${TLX_THIRD_PARTY_${name}_LICENSE})
  endforeach()
  list(REMOVE_DUPLICATES licenses)
  foreach(license IN LISTS licenses)
    tlx_license_text(body ${license})
    tlx_dep5_lines(body "${body}")
    string(APPEND text "\nLicense: ${license}\n${body}\n")
  endforeach()
  file(WRITE ${output} "${text}")
endfunction()

function(tlx_write_third_party_notices output)
  set(text "Third-party notices of tlx and the page of tlx view
===================================================

${PROJECT_NAME} is released under the MIT licence (LICENSE in its sources). The
tlx program and its page carry code of the projects below, each under its own
licence, whose notice follows.
")
  foreach(name IN LISTS TLX_THIRD_PARTY)
    if(TLX_THIRD_PARTY_${name}_MODULE_ONLY)
      continue()
    endif()
    set(license ${TLX_THIRD_PARTY_${name}_LICENSE})
    tlx_license_text(body ${license})
    if(license STREQUAL "Expat")
      set(license "MIT (Expat)")
    endif()
    string(APPEND text "
${name}
----------------------------------------------------------------------------
${TLX_THIRD_PARTY_${name}_USED_IN}

Copyright ${TLX_THIRD_PARTY_${name}_COPYRIGHT}
Licence: ${license}

${body}
")
  endforeach()
  file(WRITE ${output} "${text}")
endfunction()
