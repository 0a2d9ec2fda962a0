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
