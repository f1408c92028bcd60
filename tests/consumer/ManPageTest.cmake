# The manual page generator against both help styles tlx has had (stand-ins in
# man-page/) and against the built tool, whose page must be the one the build
# installs. Every page must typeset without a warning where groff is present.
# Arguments: -DTOOL=... -DPAGE=... -DWORK_DIR=...
set(generator ${CMAKE_CURRENT_LIST_DIR}/../../cmake/ManPageFromHelp.cmake)
set(stand_ins ${CMAKE_CURRENT_LIST_DIR}/man-page)
file(REMOVE_RECURSE ${WORK_DIR})
find_program(GROFF groff)

function(generate style tool)
  file(MAKE_DIRECTORY ${WORK_DIR}/${style})
  set(page ${WORK_DIR}/${style}/tlx.1)
  execute_process(COMMAND ${CMAKE_COMMAND} -DTOOL=${tool} -DOUTPUT=${page} -DVERSION=9.8.7
    -DSOURCE=Varo_TlxConverter "-DSUMMARY=summary of the build" -P ${generator}
    RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR "no page from the ${style} help: ${output}")
  endif()
  if(EXISTS ${page}.scratch)
    message(FATAL_ERROR "the generator left ${page}.scratch behind")
  endif()
  if(GROFF)
    execute_process(COMMAND ${GROFF} -man -ww -z ${page} ERROR_VARIABLE warnings RESULT_VARIABLE failed)
    if(failed OR NOT warnings STREQUAL "")
      message(FATAL_ERROR "the page from the ${style} help does not typeset cleanly:\n${warnings}")
    endif()
  endif()
  file(READ ${page} text)
  set(page_${style} "${text}" PARENT_SCOPE)
endfunction()

function(expect style fragment)
  string(FIND "${page_${style}}" "${fragment}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the page from the ${style} help lacks\n${fragment}\n--- page:\n${page_${style}}")
  endif()
endfunction()

generate(cli11 ${stand_ins}/cli11/tlx)
generate(listing ${stand_ins}/listing/tlx)
generate(built ${TOOL})
if(NOT GROFF)
  message(STATUS "groff is absent: the pages were not typeset")
endif()

expect(cli11 [=[.TH TLX 1 "" "Varo_TlxConverter 9.8.7" "User Commands"]=])
expect(cli11 [=[.SH NAME
tlx \- convert point clouds to Tlx files and look at the result
.SH SYNOPSIS
.B tlx [OPTIONS] SUBCOMMAND]=])
expect(cli11 [=[.SS convert
.PP
Convert a point file into one Tlx file
.PP
\fBUsage:\fR tlx convert [OPTIONS] input]=])
expect(cli11 [=[.TP
\fBinput TEXT:FILE REQUIRED\fR
The point file: LAS, PLY, PCD or text XYZ/PTS/CSV]=])
expect(cli11 [=[.TP
\fB\-o,\-\-output TEXT REQUIRED\fR
The Tlx file to write; never the input [checked]]=])
expect(cli11 [=[.TP
\fB\-\-batch INT:INT in [1 \- 1000000]\fR
Points per batch
.PP
\&.tlx is appended when the output has no extension]=])
expect(cli11 [=[.SS demo]=])
expect(cli11 [=[\fBfolder TEXT\fR
Where the scene's files go]=])

expect(listing [=[.SH NAME
tlx \- summary of the build
.SH SYNOPSIS
.B tlx COMMAND [ARGUMENTS]]=])
expect(listing [=[.SS convert
.TP
\fBtlx convert INPUT \-o OUT.tlx [\-\-batch N]\fR
.SS info
.TP
\fBtlx info FILE [\-\-json]\fR
header, box, blocks and depths of a Tlx file]=])

foreach(command convert info verify export render demo)
  expect(built ".SS ${command}\n")
endforeach()
# The title and NAME lines carry the build's version and summary, not the help.
function(from_synopsis result text)
  string(FIND "${text}" ".SH SYNOPSIS" at)
  string(SUBSTRING "${text}" ${at} -1 text)
  set(${result} "${text}" PARENT_SCOPE)
endfunction()
file(READ ${PAGE} installed)
from_synopsis(installed "${installed}")
from_synopsis(fresh "${page_built}")
if(NOT installed STREQUAL fresh)
  message(FATAL_ERROR "${PAGE} is not the page of the tool as built now")
endif()
