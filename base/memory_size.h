// Memory sizes as the SDK reports them.
#pragma once

namespace VORA::Platform {

// `bytes` in gibibytes rounded to two decimals the way the SDK always has:
// through single precision and a printed text, so 16,853,712,896 bytes give
// exactly 15.7 and 17,179,869,184 bytes give 16.0.
double roundedGibibytes(long long bytes);

}  // namespace VORA::Platform
