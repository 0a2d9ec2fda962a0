// The one export macro. Everything the library shows a host carries VORA_API;
// the rest is built with hidden visibility.
#pragma once

#if defined(_WIN32)
#  if defined(VORA_BUILDING_LIBRARY)
#    define VORA_API __declspec(dllexport)
#  else
#    define VORA_API __declspec(dllimport)
#  endif
#else
#  define VORA_API __attribute__((visibility("default")))
#endif
