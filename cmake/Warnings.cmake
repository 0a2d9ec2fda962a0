# clang checks the lock annotations of base/thread_annotations.h: which lock
# guards what, which functions expect a lock held, and (the beta part) the
# order locks are taken in. Other compilers see no annotations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(tessavine_thread_safety_default ON)
else()
  set(tessavine_thread_safety_default OFF)
endif()
option(TESSAVINE_THREAD_SAFETY "clang only: check the lock annotations (-Wthread-safety -Wthread-safety-beta)"
  ${tessavine_thread_safety_default})
set(TESSAVINE_THREAD_SAFETY_FLAGS -Wthread-safety -Wthread-safety-beta)
if(TESSAVINE_THREAD_SAFETY AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TESSAVINE_THREAD_SAFETY needs clang; the compiler is ${CMAKE_CXX_COMPILER_ID}")
endif()

function(tessavine_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TESSAVINE_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE ${TESSAVINE_THREAD_SAFETY_FLAGS})
  endif()
  if(TESSAVINE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
