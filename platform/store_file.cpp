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

}  // namespace VORA::Platform
