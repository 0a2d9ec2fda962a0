// A 16-byte UUID value in network byte order: parsing, name-based (version 3,
// MD5) derivation and lower-case formatting.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace VORA::Core {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // Parses the 36-character text form. Throws std::invalid_argument on a
    // bad length, a bad digit count or a pair that starts with no hex digit.
    static UUID fromString(const std::string& text);

    // Version 3 UUID of `name` in `namespaceId`. Throws std::invalid_argument
    // for an empty name and std::runtime_error if hashing fails.
    static UUID fromName(const UUID& namespaceId, const std::string& name);

    std::string toString() const;

    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const UUID& a, const UUID& b) { return a.bytes_ == b.bytes_; }
    friend bool operator!=(const UUID& a, const UUID& b) { return !(a == b); }

private:
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    Bytes bytes_;
};

}  // namespace VORA::Core
