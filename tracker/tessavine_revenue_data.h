// One purchase, as the "SendRevenueEvent" command describes it.
#pragma once

#include <cstdint>
#include <string>

namespace VORA::Tracker {

struct TessavineRevenueData {
    std::int32_t itemCount = 0;
    std::string pid;
    float price = 0.0f;
    std::string title;
    std::string currency;
    std::string refId;
};

}  // namespace VORA::Tracker
