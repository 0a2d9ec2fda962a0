// A TLS peer with a self-signed certificate must be refused: the client never
// weakens libcurl's peer verification. With a test CA as the only trusted
// authority, a peer it signed for 127.0.0.1 is accepted, and one with the
// wrong name, an expired certificate or another CA's signature is refused, as
// is a peer that offers nothing newer than TLS 1.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/http/http_client.h"
#include "core/http/http_request.h"
#include "core/http/tls_trust.h"
#include "core/http/url.h"
#include "tests/support/child_process.h"
#include "tests/support/environment.h"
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

// openssl s_server with the given certificate and key and any further
// arguments, on a port the kernel picks.
class TlsServer {
public:
    TlsServer(const std::string& cert, const std::string& key, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_ = std::make_unique<ChildProcess>(openssl(arguments, Stream::Pipe));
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
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
};

// A TlsServer with a fresh self-signed certificate for 127.0.0.1.
std::unique_ptr<TlsServer> selfSignedTlsServer(const std::filesystem::path& folder) {
    const std::string key = (folder / "key.pem").string();
    const std::string cert = (folder / "cert.pem").string();
    const int made = tessavine_test::runToEnd(
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                Stream::Discard));
    if (made != 0) throw std::runtime_error("openssl req failed");
    return std::make_unique<TlsServer>(cert, key);
}

// Under Wine no openssl runs: scripts/test-windows starts the peers on the
// Linux side, signed by the CA file the test build was given
// (TESSAVINE_TEST_CA_FILE), and names their ports in TESSAVINE_TEST_TLS_PEERS
// ("good=40001,expired=40002,..."); they serve /answer.http, a whole answer
// with its length (Schannel under Wine never sees a connection close). 0 when
// the peer is not named.
int scriptPeerPort(const std::string& name) {
    const auto peers = tessavine_test::environmentValue("TESSAVINE_TEST_TLS_PEERS");
    if (!peers) return 0;
    const std::string key = "," + name + "=";
    const std::string text = "," + *peers;
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + key.size()));
}

// Why a Wine run cannot check peers, or empty when it can: Wine's Schannel
// accepts what Windows refuses unless libcurl checks by hand against a CA file.
std::string wineCannotCheckPeers() {
    if (TlsTrust::caFile() == nullptr) {
        return "Wine's Schannel accepts a peer Windows refuses: this build names no test CA file "
               "(TESSAVINE_TEST_CA_FILE) for libcurl to check peers against";
    }
    if (scriptPeerPort("good") == 0) return "no openssl runs under Wine and TESSAVINE_TEST_TLS_PEERS names no peers";
    return {};
}

TEST(HTTPClientTls, SelfSignedPeerIsRefused) {
    tessavine_test::TempDir folder;
    std::unique_ptr<TlsServer> server;
    int port = 0;
    if (tessavine_test::runningUnderWine()) {
        const std::string reason = wineCannotCheckPeers();
        if (!reason.empty()) GTEST_SKIP() << reason;
        port = scriptPeerPort("self-signed");
        ASSERT_NE(port, 0);
    } else {
        server = selfSignedTlsServer(folder.path());
        port = server->port();
    }
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL("https://127.0.0.1:" + std::to_string(port) + "/"));
    try {
        HTTPClient::getInstance()->request(request);
        FAIL() << "the self-signed peer was accepted";
    } catch (const HTTPClientException& e) {
        // 60: the handshake happened and the peer's certificate was rejected.
        EXPECT_EQ(std::string(e.what()), "Network Error! CURL Code: 60");
        EXPECT_EQ(e.getErrorType(), HTTPClientErrorType::OTHER);
    }
}


// A test CA and certificates of every kind, made with openssl in a folder
// of the test's.
class TestCertificates {
public:
    explicit TestCertificates(const std::filesystem::path& folder) : folder_(folder) {
        makeCa("ca", "Tessavine Test CA");
        makeCa("other-ca", "Some Other CA");
        // By name as well as by address: Schannel matches names only.
        const std::string here = "DNS:localhost,IP:127.0.0.1";
        makeLeaf("good", "ca", here, "1");
        makeLeaf("wrong-name", "ca", "DNS:attribution.example.invalid", "1");
        makeLeaf("expired", "ca", here, "-1");
        makeLeaf("other-ca-signed", "other-ca", here, "1");
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             key("self-signed"), "-out", cert("self-signed"), "-days", "1", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=" + here});
    }
    std::string cert(const std::string& name) const { return (folder_ / (name + ".pem")).string(); }
    std::string key(const std::string& name) const { return (folder_ / (name + ".key")).string(); }

private:
    void run(const std::vector<std::string>& arguments) const {
        if (tessavine_test::runToEnd(openssl(arguments, Stream::Discard)) != 0) {
            throw std::runtime_error("openssl " + arguments.front() + " failed");
        }
    }
    void makeCa(const std::string& name, const std::string& subject) const {
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             key(name), "-out", cert(name), "-days", "2", "-subj", "/CN=" + subject});
    }
    // `days` "-1": the certificate ended a day before it began.
    void makeLeaf(const std::string& name, const std::string& ca, const std::string& altName,
                  const std::string& days) const {
        const std::string request = (folder_ / (name + ".csr")).string();
        const std::string extensions = (folder_ / (name + ".ext")).string();
        { std::ofstream(extensions) << "subjectAltName=" << altName << "\n"; }
        run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key(name),
             "-out", request, "-subj", "/CN=" + name});
        run({"x509", "-req", "-in", request, "-CA", cert(ca), "-CAkey", key(ca), "-CAcreateserial", "-days", days,
             "-extfile", extensions, "-out", cert(name)});
    }

    std::filesystem::path folder_;
};

// Trusts only the given CA file while it lives.
class TrustOnly {
public:
    explicit TrustOnly(std::string file) : file_(std::move(file)), before_(TlsTrust::caFile()) {
        TlsTrust::useCaFile(file_.c_str());
    }
    ~TrustOnly() { TlsTrust::useCaFile(before_); }
    TrustOnly(const TrustOnly&) = delete;
    TrustOnly& operator=(const TrustOnly&) = delete;

private:
    std::string file_;
    const char* before_;
};

TEST(HTTPClientTls, OnlyAPeerTheTrustedCaSignedForThisHostIsAccepted) {
    const bool wine = tessavine_test::runningUnderWine();
    if (wine) {
        const std::string reason = wineCannotCheckPeers();
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
    struct Case {
        const char* peer;  // the certificate, or "tls11" for "good" over TLS 1.1 only
        int curlCode;      // 0: the request is answered
    };
    const Case cases[] = {
        {"good", 0},
        {"wrong-name", 60},
        {"expired", 60},
        {"other-ca-signed", 60},
        {"self-signed", 60},
        {"tls11", 35},
    };
    tessavine_test::TempDir folder;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<TrustOnly> trust;
    if (!wine) {
        certificates = std::make_unique<TestCertificates>(folder.path());
        trust = std::make_unique<TrustOnly>(certificates->cert("ca"));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        std::unique_ptr<TlsServer> server;
        int port = 0;
        if (wine) {
            port = scriptPeerPort(c.peer);
            ASSERT_NE(port, 0);
        } else {
            const std::string name = std::string(c.peer) == "tls11" ? "good" : c.peer;
            // TLS 1.1 only: the security level below lets openssl offer it at all.
            std::vector<std::string> arguments;
            if (std::string(c.peer) == "tls11") arguments = {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"};
            server = std::make_unique<TlsServer>(certificates->cert(name), certificates->key(name), arguments);
            port = server->port();
        }
        auto request = std::make_shared<HTTPRequest>();
        request->setURL(URL("https://localhost:" + std::to_string(port) + "/answer.http"));
        try {
            const auto response = HTTPClient::getInstance()->request(request);
            EXPECT_EQ(c.curlCode, 0) << "accepted";
            EXPECT_EQ(response->getHTTPStatus().getCode(), 200);
        } catch (const HTTPClientException& e) {
            EXPECT_EQ(std::string(e.what()), "Network Error! CURL Code: " + std::to_string(c.curlCode));
        }
    }
}

}  // namespace
