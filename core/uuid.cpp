#include "core/uuid.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

// MD5 is what version 3 UUIDs are defined by; it is not used for security.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/md5.h>

namespace VORA::Core {

UUID UUID::fromString(const std::string& text) {
    if (text.size() != 36) throw std::invalid_argument("Invalid UUID string length.");

    // Dashes are dropped wherever they stand; only the digit count matters.
    std::string digits;
    digits.reserve(32);
    for (const char c : text) {
        if (c != '-') digits += c;
    }
    if (digits.size() != 32) throw std::invalid_argument("Invalid UUID string format.");

    Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // stoul throws std::invalid_argument for a pair with no leading hex
        // digit; that is the parse error the caller sees.
        const unsigned long value = std::stoul(digits.substr(2 * i, 2), nullptr, 16);
        bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
    }
    return UUID(bytes);
}

UUID UUID::fromName(const UUID& namespaceId, const std::string& name) {
    if (name.empty()) throw std::invalid_argument("Name for UUID cannot be empty.");

    std::vector<CryptoPP::byte> input(namespaceId.bytes_.begin(), namespaceId.bytes_.end());
    input.insert(input.end(), name.begin(), name.end());

    Bytes digest{};
    static_assert(sizeof(digest) == CryptoPP::Weak::MD5::DIGESTSIZE, "MD5 digest is 16 bytes");
    try {
        CryptoPP::Weak::MD5 md5;
        md5.Update(input.data(), input.size());
        md5.Final(digest.data());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to compute MD5 hash for UUID: ") + e.what());
    }

    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x30);  // version 3
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UUID(digest);
}

std::string UUID::toString() const {
    char buffer[37];
    const Bytes& b = bytes_;
    std::snprintf(buffer, sizeof(buffer),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return std::string(buffer, 36);
}

}  // namespace VORA::Core
