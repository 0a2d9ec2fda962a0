/*
 * A POSIX build isn't a Windows program, so the answer is fixed.
 */
#include "tests/support/wine_detection.h"

namespace tessavine_test {

bool runningUnderWine() { return false; }

}  // namespace tessavine_test
