// A TLS peer with a self-signed certificate must be refused: the client never
// weakens libcurl's peer verification.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http/http_client.h"
#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_detection.h"

namespace {

using namespace VORA::Core;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using tessavine_test::Stream;

// openssl with its chatter on standard error thrown away.
ChildSetup openssl(std::vector<std::string> arguments, Stream output) {
    arguments.insert(arguments.begin(), "openssl");
    ChildSetup setup;
    setup.arguments = std::move(arguments);
    setup.output = output;
    return setup;
}

// openssl s_server on 127.0.0.1 with a fresh self-signed certificate; the
// kernel picks the port, which the server prints as "ACCEPT host:port".
class SelfSignedTlsServer {
public:
    explicit SelfSignedTlsServer(const std::filesystem::path& folder)
        : server_(start(folder)) {
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output.find('\n', output.find("ACCEPT")) == std::string::npos && !server_->outputEnded() &&
               std::chrono::steady_clock::now() < deadline) {
            output += server_->readFor(std::chrono::milliseconds(100));
        }
        const auto accept = output.find("ACCEPT");
        const auto colon = output.find(':', accept);
        if (accept == std::string::npos || colon == std::string::npos) {
            throw std::runtime_error("s_server printed no port: " + output);
        }
        port_ = std::stoi(output.substr(colon + 1));
    }

    int port() const { return port_; }

private:
    static std::unique_ptr<ChildProcess> start(const std::filesystem::path& folder) {
        const std::string key = (folder / "key.pem").string();
        const std::string cert = (folder / "cert.pem").string();
        const int made = tessavine_test::runToEnd(
            openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                    Stream::Discard));
        if (made != 0) throw std::runtime_error("openssl req failed");
        return std::make_unique<ChildProcess>(
            openssl({"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"}, Stream::Pipe));
    }

    // Stopped (SIGTERM) and reaped when the test ends.
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
};

TEST(HTTPClientTls, SelfSignedPeerIsRefused) {
    if (tessavine_test::runningUnderWine()) {
        GTEST_SKIP() << "Wine's Schannel accepts a peer Windows refuses (and no openssl runs under "
                        "Wine): peer verification shows only on Windows itself";
    }
    tessavine_test::TempDir folder;
    SelfSignedTlsServer server(folder.path());
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    try {
        HTTPClient::getInstance()->request(request);
        FAIL() << "the self-signed peer was accepted";
    } catch (const HTTPClientException& e) {
        // 60: the handshake happened and the peer's certificate was rejected.
        EXPECT_EQ(std::string(e.what()), "Network Error! CURL Code: 60");
        EXPECT_EQ(e.getErrorType(), HTTPClientErrorType::OTHER);
    }
}

}  // namespace
