#pragma once

namespace VORA::Core {

enum class HTTPVersion : int {
    NONE = 0,  // not specified, or not recognised
    HTTP_1_0 = 1,
    HTTP_1_1 = 2,
    HTTP_2 = 3,
};

}  // namespace VORA::Core
