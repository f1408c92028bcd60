# Builds the consumer project against an installed package, once through the
# CMake package and once through the pkg-config file, and runs both.
# Arguments: -DSOURCE_DIR=... -DWORK_DIR=... and either
#   -DBUILD_DIR=...           install that build into a private prefix first, the
#                             prefix given only to cmake --install, or
#   -DINSTALLED_PREFIX=/usr   use what a package installed there.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
  message(STATUS "${output}")
endfunction()

function(pkg_config_variable result name)
  execute_process(COMMAND pkg-config --variable=${name} Varo_TlxConverter
    RESULT_VARIABLE failed OUTPUT_VARIABLE value ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR value STREQUAL "")
    message(FATAL_ERROR "pkg-config knows no ${name} of Varo_TlxConverter: ${error}")
  endif()
  get_filename_component(value "${value}" REALPATH)
  set(${result} "${value}" PARENT_SCOPE)
endfunction()

function(expect_inside folder what real_prefix)
  string(FIND "${folder}/" "${real_prefix}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "pkg-config puts ${what} at ${folder}, outside the installation ${real_prefix}")
  endif()
endfunction()

if(DEFINED INSTALLED_PREFIX)
  set(prefix ${INSTALLED_PREFIX})
else()
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  file(GLOB_RECURSE pc_files ${prefix}/Varo_TlxConverter.pc)
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_folder "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pc_folder}")
endif()
get_filename_component(real_prefix "${prefix}" REALPATH)

set(expected include/Varo_TlxConverter.h bin/tlx share/man/man1/tlx.1.gz)
# The page carries three.js, whose notice goes with it.
if(EXISTS ${prefix}/share/tlx/web/app.js)
  list(APPEND expected share/tlx/web/third-party-notices.txt)
endif()
foreach(installed IN LISTS expected)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "the installation lacks ${installed}")
  endif()
endforeach()

# The file's own folders, resolved from wherever it was installed.
pkg_config_variable(pc_folder pcfiledir)
pkg_config_variable(libdir libdir)
pkg_config_variable(includedir includedir)
expect_inside("${pc_folder}" "its file" "${real_prefix}")
expect_inside("${libdir}" "the library" "${real_prefix}")
get_filename_component(real_includedir "${prefix}/include" REALPATH)
if(NOT includedir STREQUAL real_includedir)
  message(FATAL_ERROR "pkg-config puts the header at ${includedir}, not ${real_includedir}")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
# A private prefix is not on the loader's path; an installed package must be.
if(NOT DEFINED INSTALLED_PREFIX)
  set(ENV{LD_LIBRARY_PATH} "${libdir}")
endif()
run(${WORK_DIR}/build/consumer ${WORK_DIR})
run(${WORK_DIR}/build/consumer_pkgconfig ${WORK_DIR})
run(${prefix}/bin/tlx --version)
