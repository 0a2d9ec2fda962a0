// The tracker context the figures that drive the queue and the backup file
// directly use: what an "InitTracker" of the typical game would store.
#pragma once

#include <memory>

#include "tracker/tessavine_context.h"

namespace tessavine_bench {

std::shared_ptr<VORA::Tracker::SharedContext> benchContext();

}  // namespace tessavine_bench
