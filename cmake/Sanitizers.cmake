# The plug-in is linked with every symbol resolved, so a missing dependency
# shows at link time rather than at dlopen.
set(TESSAVINE_PLUGIN_NO_UNDEFINED "LINKER:--no-undefined")

if(TESSAVINE_SANITIZE)
  message(STATUS "Sanitizers: ${TESSAVINE_SANITIZE}")
  add_compile_options(-fsanitize=${TESSAVINE_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TESSAVINE_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis sees sanitizer instrumentation as uninitialised
    # reads inside <regex> when optimising; the unsanitised builds keep the
    # warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(TESSAVINE_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TESSAVINE_BUILD_FUZZERS needs clang (libFuzzer): CXX=clang++")
  endif()
  # Coverage for libFuzzer in every library object; the fuzz targets link its
  # runtime and main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (TESSAVINE_SANITIZE OR TESSAVINE_BUILD_FUZZERS))
  # clang links its sanitizer and fuzzer runtimes statically into executables
  # only; a shared object leaves their symbols to the executable that loads
  # it (every host here is linked with the same -fsanitize). Linking the
  # shared runtime instead would make it a dependency that must come first in
  # every host, so the plug-in keeps these references open.
  set(TESSAVINE_PLUGIN_NO_UNDEFINED "")
endif()
