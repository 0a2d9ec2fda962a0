// The plug-in's release version, for a host that logs what it loaded or
// refuses a library older than it needs.
#pragma once

#include "vora/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The version as "MAJOR.MINOR.PATCH", a static NUL-terminated text that
// stays valid while the library is loaded. A plain C name on every platform,
// so dlsym/GetProcAddress find it without knowing a compiler's mangling.
VORA_API const char* tessavineTrackerVersion(void);

#ifdef __cplusplus
}  // extern "C"
#endif
