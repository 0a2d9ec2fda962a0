// Security attributes that give a new file to its creator alone, as mode
// 0600 does on Linux: one entry, for the user of the process's token, and
// nothing inherited from the folder. Another local user can then neither
// read the file nor take a lock on it (any handle that reads may lock).
#pragma once

#include <windows.h>

#include <vector>

namespace VORA::Platform {

class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    // For CreateFileW; null when the descriptor could not be made, which
    // leaves the folder's defaults (GetLastError was set).
    SECURITY_ATTRIBUTES* attributes() { return valid_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> user_;  // TOKEN_USER
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool valid_ = false;
};

}  // namespace VORA::Platform
