# Compiles tests/plugin/c_host/c_host.c as C (-x c, ISO C99, pedantic, every
# warning an error) against the public headers, runs it on a private copy of
# the plug-in and checks the version it read, the log switch and the event
# it left in the backup file.
#
# -DCC (a C compiler driver), -DINCLUDE_DIR, -DSOURCE, -DPLUGIN, -DVERSION,
# -DFLAGS (extra compile and link flags, may be empty), -DEMULATOR (runs a
# cross-built host, may be empty), -DWINDOWS (ON for a Windows build).
string(RANDOM LENGTH 10 suffix)
if(DEFINED ENV{TMPDIR})
  set(work "$ENV{TMPDIR}/tessavine-c-host-${suffix}")
else()
  set(work "/tmp/tessavine-c-host-${suffix}")
endif()
file(MAKE_DIRECTORY ${work}/plugin)

function(fail text)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "${text}")
endfunction()

get_filename_component(plugin_name ${PLUGIN} NAME)
file(COPY ${PLUGIN} DESTINATION ${work}/plugin)
set(libraries)
set(exe "")
if(WINDOWS)
  set(exe ".exe")
  set(FLAGS ${FLAGS} -static)
else()
  set(libraries -ldl)
endif()
separate_arguments(FLAGS)

execute_process(
  COMMAND ${CC} -x c -std=c99 -Wall -Wextra -Wpedantic -Werror ${FLAGS} -I ${INCLUDE_DIR}
          ${SOURCE} -x none -o ${work}/c_host${exe} ${libraries}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  fail("the C host does not compile (${result}):\n${out}")
endif()

# Runs the C host with the environment settings given; `out` is what it
# printed, stripped.
function(run_c_host)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env VORA_DEBUG_OUTPUT=none ${ARGN} ${EMULATOR} ${work}/c_host${exe}
            ${work}/plugin/${plugin_name}
    RESULT_VARIABLE result OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    fail("the C host failed (${result}):\n${printed}${errors}")
  endif()
  string(STRIP "${printed}" printed)
  set(out "${printed}" PARENT_SCOPE)
endfunction()

run_c_host(--unset=TESSAVINE_LOG)
if(NOT out STREQUAL "version ${VERSION}\nlog at load off")
  fail("the C host read '${out}', expected 'version ${VERSION}' and the log off at load")
endif()

# The plain file an unload leaves, or (Windows, where the plug-in stays
# loaded until the process ends) the log the ending process leaves.
file(GLOB saved_files ${work}/plugin/TessavineSendEventBackup*)
if(NOT saved_files)
  fail("no backup file next to the plug-in: the C host's commands did not arrive")
endif()
set(found -1)
foreach(saved_file IN LISTS saved_files)
  # A log's record frames hold bytes CMake's strings cannot: read its texts.
  file(STRINGS ${saved_file} lines REGEX "\"eventName\":\"held_by_a_c_host\"")
  if(lines)
    set(found 0)
  endif()
endforeach()
if(found LESS 0)
  fail("the backup files lack the C host's event: ${saved_files}")
endif()
string(REPLACE "\n" ", " summary "${out}")

# The environment switch, read at load (on Windows from the process's own
# environment, which Wine fills from the caller's).
run_c_host(TESSAVINE_LOG=1)
if(NOT out STREQUAL "version ${VERSION}\nlog at load on")
  fail("with TESSAVINE_LOG=1 the C host read '${out}', expected the log on at load")
endif()
message(STATUS "C host: ${summary}; its event was kept in the backup file; TESSAVINE_LOG=1 switched the log on")
file(REMOVE_RECURSE ${work})
