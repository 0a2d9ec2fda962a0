#include "platform/store_file.h"

#include <utility>

namespace VORA::Platform {

StoreFile::~StoreFile() { close(); }

StoreFile::StoreFile(StoreFile&& other) noexcept
    : path_(std::move(other.path_)),
      native_(std::exchange(other.native_, kClosed)),
      size_(std::exchange(other.size_, 0)) {}

StoreFile& StoreFile::operator=(StoreFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        native_ = std::exchange(other.native_, kClosed);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool StoreFile::append(const void* data, std::size_t size) noexcept {
    if (!isOpen()) return false;
    const char* bytes = static_cast<const char*>(data);
    // Written at the known end, never at a handle's position: a piece that
    // failed half-way is overwritten by the next append unless the caller
    // truncates it away first.
    while (size > 0) {
        const std::size_t written = writeAtEnd(bytes, size);
        if (written == 0) return false;
        bytes += written;
        size -= written;
        size_ += written;
    }
    return true;
}

}  // namespace VORA::Platform
