// Whether the test program runs under Wine, where a few Windows facilities
// do not behave as on Windows itself (named at each use). A test of such a
// facility skips there with the reason; it never passes silently.
#pragma once

namespace tessavine_test {

bool runningUnderWine();

}  // namespace tessavine_test
