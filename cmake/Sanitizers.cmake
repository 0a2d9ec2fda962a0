if(TESSAVINE_SANITIZE)
  message(STATUS "Sanitizers: ${TESSAVINE_SANITIZE}")
  add_compile_options(-fsanitize=${TESSAVINE_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TESSAVINE_SANITIZE})
endif()
