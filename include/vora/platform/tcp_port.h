// Finding a local TCP port that nothing on the machine uses.
#pragma once

#include <string>

#include "vora/export.h"

namespace VORA::Platform::Misc {

// The lowest port at or above `start` that no IPv4 TCP entry of the machine
// (listening, connected or waiting) uses as its local port, in decimal. The
// port is only free at the moment of the query. Writes the number of table
// entries to standard output. Throws std::runtime_error when the table
// cannot be read or every port from `start` up is taken.
VORA_API std::string getAvailableTCPPort(unsigned short start);

}  // namespace VORA::Platform::Misc
