// The account that has just signed in.
#pragma once

#include <string>

namespace VORA::Tracker {

struct TessavineAccountData {
    std::string accountId;
};

}  // namespace VORA::Tracker
