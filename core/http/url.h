// The one implementation of IURL. Every constructor runs the same parser; a
// copy made through the interface is a re-parse of the other's string form.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vora/core/http/url_interface.h"

namespace VORA::Core {

class URL : public IURL {
public:
    URL();
    URL(const std::string& text);
    URL(const char* text);  // null reads as ""
    URL(const IURL& other);
    URL(const URL& other) = default;
    URL& operator=(const URL& other) = default;
    URL(URL&& other) noexcept = default;
    URL& operator=(URL&& other) noexcept = default;

    bool operator==(const std::string& text) const override;
    bool operator==(std::string_view text) const override;
    bool operator==(const IURL& other) const override;
    std::string toString() const override;
    std::string getScheme() const override;
    std::string getHost() const override;
    std::string getPort() const override;
    std::string getPath() const override;
    std::string getQueryParameter(const std::string& key) const override;
    std::string getQuery() const override;
    std::string getFragment() const override;
    std::map<std::string, std::string> getQueryParameters() const override;
    void addQueryParameter(const std::string& key, const std::string& value) override;
    void addPath(const std::string& segment) override;
    void setScheme(const std::string& scheme) override;
    void setHost(const std::string& host) override;
    void setPort(const std::string& port) override;
    operator std::string() const override;
    std::string toEncodedString() const override;

    std::vector<std::string> getPathSegments() const { return pathSegments_; }
    // The query text kept when it yielded no parameter.
    std::string getRawQuery() const { return rawQuery_; }

private:
    // What is applied to the components of the string form: nothing, or
    // percentEncode.
    enum class Encoding { Identity, Percent };

    void parse(const std::string& text);
    std::string serialise(Encoding encoding) const;
    void appendPath(std::string& out, Encoding encoding) const;
    void appendQuery(std::string& out, Encoding encoding) const;

    std::string scheme_;
    std::string host_;
    std::string port_;
    std::string fragment_;
    std::string rawQuery_;
    std::vector<std::string> pathSegments_;
    std::map<std::string, std::string> queryParameters_;
};

}  // namespace VORA::Core
