# Installs the build into a fresh prefix, then builds and runs a small host
# against it twice: through find_package and through pkg-config.
#
# -DBUILD_DIR, -DSOURCE_DIR (the consumer project), -DGENERATOR, -DCXX,
# -DSANITIZE (as TESSAVINE_SANITIZE, may be empty), -DLOOPBACK_PLUGIN (a
# plug-in whose endpoints a proxy can take), -DEXAMPLES_DIR, -DVERSION (the
# project's). For a Windows
# build also -DTOOLCHAIN (the toolchain file) and -DEMULATOR (runs the
# consumers): the DLL is then found in bin/, next to nothing, through Wine's
# PATH.
string(RANDOM LENGTH 10 suffix)
if(DEFINED ENV{TMPDIR})
  set(work "$ENV{TMPDIR}/tessavine-install-${suffix}")
else()
  set(work "/tmp/tessavine-install-${suffix}")
endif()
set(prefix ${work}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(flags "")
if(SANITIZE)
  # The installed plug-in carries the sanitizer runtime; its host must too.
  set(flags "-fsanitize=${SANITIZE}")
endif()

set(windows_files)
set(consumer_setup)
set(consumer_run ${CMAKE_COMMAND} -E env VORA_DEBUG_OUTPUT=none)
set(exe "")
if(TOOLCHAIN)
  set(windows_files bin/tessavine_tracker.dll lib/tessavine_tracker.lib)
  set(exe ".exe")
  # The consumers carry their C++ runtime, as the plug-in does; the package
  # is found through its own folder, outside the toolchain's search roots.
  set(consumer_setup -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_EXE_LINKER_FLAGS=-static
      -DTessavineTracker_DIR=${prefix}/lib/cmake/TessavineTracker)
  execute_process(COMMAND winepath -w ${prefix}/bin OUTPUT_VARIABLE wine_bin
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(consumer_run ${CMAKE_COMMAND} -E env "WINEPATH=${wine_bin}" ${EMULATOR})
  set(flags -static)
endif()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(expected ${windows_files}
    include/vora/plugin_interface.h include/vora/export.h include/vora/core/logger.h
    include/vora/core/string_util.h include/vora/core/http/http_response.h
    include/vora/platform/file_system.h include/vora/platform/misc.h
    include/vora/platform/ipc.h include/vora/platform/tcp_port.h include/vora/version.h
    bin/vora-host${exe} bin/attribution-receiver${exe})
  if(NOT EXISTS ${prefix}/${expected})
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()

if(TOOLCHAIN)
  # The installed Windows harness loads the DLL beside it by default.
  file(WRITE ${work}/sign-out.txt "{\"event\":\"SuccessSignOut\"}\n")
  run(${CMAKE_COMMAND} -E env ${EMULATOR} ${prefix}/bin/vora-host.exe --quiet ${work}/sign-out.txt)
  message(STATUS "installed vora-host.exe: ${last_output}")
else()
  # The installed harness loads the installed plug-in by default and runs the
  # installed receiver beside it.
  run(${prefix}/bin/vora-host --help)
  string(FIND "${last_output}" "${prefix}/bin/../lib" found)
  if(found LESS 0)
    string(FIND "${last_output}" "${prefix}/bin/../lib64" found)
  endif()
  if(found LESS 0)
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "the installed vora-host does not default to the installed plug-in:\n${last_output}")
  endif()
  file(WRITE ${work}/expected.jsonl
    "{\"event\":\"shop_opened\",\"zone\":\"sandbox\"}\n"
    "{\"event\":\"tessavine.ecommerce.order.completed\",\"members\":{\"semanticAttributes.transactionID\":\"order-1002\"}}\n")
  run(${CMAKE_COMMAND} -E env VORA_DEBUG_OUTPUT=none LSAN_OPTIONS=use_tls=0
      ${prefix}/bin/vora-host --receiver --expect ${work}/expected.jsonl --plugin ${LOOPBACK_PLUGIN} --quiet
      ${EXAMPLES_DIR}/failure-send.txt)
  message(STATUS "installed tools: ${last_output}")
  run(${CMAKE_COMMAND} -E env VORA_DEBUG_OUTPUT=none LSAN_OPTIONS=use_tls=0
      ${prefix}/bin/vora-host --quiet ${EXAMPLES_DIR}/held-events.txt)
endif()
if(TOOLCHAIN)
  run(${CMAKE_COMMAND} -E env ${EMULATOR} ${prefix}/bin/vora-host.exe --quiet ${EXAMPLES_DIR}/held-events.txt)
endif()
# The session above ends with events held behind the gate: the plug-in saves
# them next to the library it was loaded from, which is a private copy, never
# the installed one.
file(GLOB_RECURSE written ${prefix}/*TessavineSendEventBackup*)
if(written)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "running the installed tools wrote into the prefix: ${written}")
endif()

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${work}/consumer -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${flags}"
    -DCMAKE_BUILD_TYPE=Debug -DEXPECTED_VERSION=${VERSION} ${consumer_setup})
run(${CMAKE_COMMAND} --build ${work}/consumer)
run(${consumer_run} ${work}/consumer/consumer${exe})
message(STATUS "find_package: ${last_output}")

# pkg-config
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig:${prefix}/lib64/pkgconfig
    pkg-config --modversion tessavine-tracker)
string(STRIP "${last_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "pkg-config version '${pc_version}', expected '${VERSION}'")
endif()
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig:${prefix}/lib64/pkgconfig
    pkg-config --cflags --libs tessavine-tracker)
string(STRIP "${last_output}" pkg_flags)
separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
# A flag of its own: "-L" inside another flag's path (a folder named
# "install-Lx…") is no library folder.
string(REGEX MATCH "(^|;)-L([^;]+)" ignored "${pkg_flags}")
set(libdir ${CMAKE_MATCH_2})
if(TOOLCHAIN)
  run(${CXX} -std=c++17 ${flags} ${SOURCE_DIR}/main.cpp -o ${work}/pc-consumer${exe} ${pkg_flags})
else()
  run(${CXX} -std=c++17 ${flags} ${SOURCE_DIR}/main.cpp -o ${work}/pc-consumer ${pkg_flags}
      -Wl,-rpath,${libdir})
endif()
run(${consumer_run} ${work}/pc-consumer${exe})
message(STATUS "pkg-config: ${last_output}")

file(REMOVE_RECURSE ${work})
