// Header fields of a request or response: one value per name, names compared
// byte for byte. The iteration order means nothing.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace VORA::Core {

class HTTPHeader {
public:
    using Fields = std::unordered_map<std::string, std::string>;

    // Inserts an absent name with an empty value.
    std::string& operator[](const std::string& name) { return fields_[name]; }
    // Replaces the value of a name that is present.
    void set(const std::string& name, const std::string& value) { fields_[name] = value; }

    bool contains(const std::string& name) const { return fields_.count(name) != 0; }
    // "" for an absent name.
    std::string get(const std::string& name) const {
        const auto it = fields_.find(name);
        return it == fields_.end() ? std::string() : it->second;
    }

    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    Fields::const_iterator begin() const { return fields_.begin(); }
    Fields::const_iterator end() const { return fields_.end(); }
    const Fields& fields() const { return fields_; }

    bool operator==(const HTTPHeader& other) const { return fields_ == other.fields_; }
    bool operator!=(const HTTPHeader& other) const { return !(*this == other); }

private:
    Fields fields_;
};

}  // namespace VORA::Core
