# The package as installed: the components of the module and of the library
# (what the Debian packages of the two hold) installed into a private prefix,
# then Debian's python3 imports varo_tlx from there with nothing but PYTHONPATH
# set, and the module must load the library of that prefix (found relative to
# itself), not the build's. The installed example then runs on it.
# Arguments: -DBUILD_DIR -DWORK_DIR -DPYTHON -DPACKAGE_DIR -DEXAMPLE_DIR -DCOMPONENTS
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
foreach(component ${COMPONENTS})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component ${component}
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "cmake --install --component ${component} failed: ${errors}")
  endif()
endforeach()
get_filename_component(prefix ${prefix} REALPATH)
set(ENV{PYTHONPATH} ${prefix}/${PACKAGE_DIR})
unset(ENV{LD_LIBRARY_PATH})
set(check [=[
import os, sys, varo_tlx
prefix = sys.argv[1]
native = os.path.realpath(varo_tlx._native.__file__)
assert native.startswith(prefix + "/"), native
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libVaro_TlxConverter" in line}
assert libraries and all(os.path.realpath(path).startswith(prefix + "/") for path in libraries), libraries
print("varo_tlx from", native, "on", sorted(libraries))
]=])
execute_process(COMMAND ${PYTHON} -c "${check}" ${prefix} WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
  message(FATAL_ERROR "the installed varo_tlx does not load from ${prefix}:\n${output}")
endif()
message(STATUS "${output}")
execute_process(COMMAND ${PYTHON} ${prefix}/${EXAMPLE_DIR}/convert_and_read.py ${WORK_DIR}/example WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
  message(FATAL_ERROR "the installed example failed:\n${output}")
endif()
message(STATUS "${output}")
