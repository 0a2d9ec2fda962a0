// The one export macro. Everything the library shows a host carries VORA_API;
// the rest is built with hidden visibility.
//
// On Windows a program that links the static library instead of the DLL
// defines VORA_STATIC, so that it refers to the functions themselves rather
// than to the DLL's import entries.
#pragma once

#if defined(_WIN32)
#  if defined(VORA_BUILDING_LIBRARY)
#    define VORA_API __declspec(dllexport)
#  elif defined(VORA_STATIC)
#    define VORA_API
#  else
#    define VORA_API __declspec(dllimport)
#  endif
#else
#  define VORA_API __attribute__((visibility("default")))
#endif
