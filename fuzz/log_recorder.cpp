/*
 * Keeps a single heap-allocated capture behind a function-local static pointer.
 */
#include "fuzz/log_recorder.h"

namespace tessavine_fuzz {

tessavine_test::LogCapture& recordedLog() {
    static auto* capture = new tessavine_test::LogCapture;
    return *capture;
}

}  // namespace tessavine_fuzz
