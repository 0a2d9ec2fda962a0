#include "vora/version.h"

// TESSAVINE_VERSION comes from the project's one version in CMake, so the
// text here, the Windows file properties and the packages always agree.
const char* tessavineTrackerVersion(void) { return TESSAVINE_VERSION; }
