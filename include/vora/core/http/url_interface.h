// A URL taken apart into scheme, host, port, path segments, query parameters
// and fragment. The virtual order below is part of the binary interface.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace VORA::Core {

class IURL {
public:
    virtual bool operator==(const std::string& text) const = 0;
    virtual bool operator==(std::string_view text) const = 0;
    // Compares the percent-decoded string forms, so '%20' equals ' '.
    virtual bool operator==(const IURL& other) const = 0;
    virtual std::string toString() const = 0;
    virtual std::string getScheme() const = 0;
    virtual std::string getHost() const = 0;
    virtual std::string getPort() const = 0;
    virtual std::string getPath() const = 0;
    // "" for an absent key.
    virtual std::string getQueryParameter(const std::string& key) const = 0;
    virtual std::string getQuery() const = 0;
    virtual std::string getFragment() const = 0;
    virtual std::map<std::string, std::string> getQueryParameters() const = 0;
    // Keeps the value already stored under key.
    virtual void addQueryParameter(const std::string& key, const std::string& value) = 0;
    virtual void addPath(const std::string& segment) = 0;
    virtual void setScheme(const std::string& scheme) = 0;
    virtual void setHost(const std::string& host) = 0;
    virtual void setPort(const std::string& port) = 0;
    virtual operator std::string() const = 0;
    // The form handed to the transport: components percent-encoded.
    virtual std::string toEncodedString() const = 0;
    virtual ~IURL() = default;
};

}  // namespace VORA::Core
