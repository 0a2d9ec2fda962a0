// What a request window tells of requests an HTTP/2 server turned away: a
// stream it refused, streams above the last id of its GOAWAY, and a body that
// a zero flow-control window or a limit of no concurrent stream kept from
// leaving were never processed, so they must not count as having reached the
// server. The server is a small HTTP/2 peer over TLS (h2_peer.py, Python's
// h2) on loopback, trusted through a CA file of the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http/http_request.h"
#include "core/http/request_control.h"
#include "core/http/request_window.h"
#include "core/http/tls_trust.h"
#include "core/http/url.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_detection.h"

namespace {

using namespace VORA::Core;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using tessavine_test::Stream;

constexpr std::size_t kKeepBody = 1024;

// The Debian interpreter that has h2 (python3-h2), or nothing.
std::string pythonWithH2() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        ChildSetup check;
        check.arguments = {python, "-c", "import h2"};
        if (tessavine_test::runToEnd(check) == 0) return python;
    }
    return {};
}

class H2Peer {
public:
    H2Peer(const std::string& python, const std::string& mode, const std::filesystem::path& folder) {
        const std::string key = (folder / "key.pem").string();
        cert_ = (folder / "cert.pem").string();
        ChildSetup make;
        make.arguments = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1",
                          "-addext", "subjectAltName=IP:127.0.0.1"};
        if (tessavine_test::runToEnd(make) != 0) throw std::runtime_error("openssl req failed");
        ChildSetup serve;
        serve.arguments = {python, TESSAVINE_H2_PEER, mode, cert_, key};
        serve.output = Stream::Pipe;
        server_ = std::make_unique<ChildProcess>(serve);
        const std::string line = server_->readLine();
        if (line.rfind("port ", 0) != 0) throw std::runtime_error("h2_peer.py printed no port: " + line);
        port_ = std::stoi(line.substr(5));
    }
    const std::string& cert() const { return cert_; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::string cert_;
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
};

// Peers are checked against the test's CA file alone while it lives.
class TrustOnly {
public:
    explicit TrustOnly(const std::string& file) : file_(file), before_(TlsTrust::caFile()) {
        TlsTrust::useCaFile(file_.c_str());
    }
    ~TrustOnly() { TlsTrust::useCaFile(before_); }

private:
    std::string file_;
    const char* before_;
};

std::shared_ptr<IHTTPRequest> post(const std::string& url, const std::string& body) {
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL(url)).setMethod(HTTPMethod::POST).setBody(body);
    return request;
}

// Runs the window until the request on `slot` has ended.
RequestWindow::Finished endOf(RequestWindow& window, std::size_t slot) {
    for (;;) {
        for (RequestWindow::Finished& done : window.wait(RequestWindow::Clock::now() + std::chrono::seconds(1))) {
            if (done.slot == slot) return done;
        }
    }
}

struct TurnedAway {
    const char* mode;
    // The peer lets a first request through on a connection: the one under
    // test is the second on it.
    bool firstGoesThrough;
};

class Http2Refusals : public ::testing::TestWithParam<TurnedAway> {
protected:
    void SetUp() override {
        if (tessavine_test::runningUnderWine()) {
            GTEST_SKIP() << "the Windows library speaks HTTP/1.1 only over TLS, and no Python runs under Wine";
        }
        python_ = pythonWithH2();
        if (python_.empty()) GTEST_SKIP() << "python3-h2 is not installed (scripts/install-deps installs it)";
    }

    tessavine_test::TempDir folder;
    std::string python_;
};

TEST_P(Http2Refusals, AreRequestsThatNeverReachedTheServer) {
    H2Peer peer(python_, GetParam().mode, folder.path());
    TrustOnly trust(peer.cert());
    RequestControl control;
    RequestWindow window(control, 1);
    if (GetParam().firstGoesThrough) {
        const RequestWindow::Finished first = endOf(window, window.start(post(peer.url("/first"), "one"), kKeepBody));
        ASSERT_NE(first.response, nullptr) << "code " << first.transferCode;
        ASSERT_EQ(first.response->getHTTPStatus().getCode(), 200);
        ASSERT_EQ(first.response->getHTTPVersion(), HTTPVersion::HTTP_2);
    }
    const RequestWindow::Finished done = endOf(window, window.start(post(peer.url("/event"), "event"), kKeepBody));
    EXPECT_FALSE(done.reachedServer) << "code " << done.transferCode;
    // Ended by what the server said or by the stall, not by the request's
    // own time-out.
    EXPECT_NE(done.transferCode, 28);
}

INSTANTIATE_TEST_SUITE_P(Server, Http2Refusals,
                         ::testing::Values(TurnedAway{"refuse", false}, TurnedAway{"goaway", false},
                                           TurnedAway{"zero-window", true}, TurnedAway{"no-streams", true}),
                         [](const ::testing::TestParamInfo<TurnedAway>& info) {
                             std::string name = info.param.mode;
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

// After a stall the window gives up HTTP/2 for that server: the events that
// never left are sent again over HTTP/1.1 and arrive.
TEST_F(Http2Refusals, AfterAStallTheWindowFallsBackToHttp11) {
    H2Peer peer(python_, "no-streams", folder.path());
    TrustOnly trust(peer.cert());
    RequestControl control;
    RequestWindow window(control, 1);
    const RequestWindow::Finished first = endOf(window, window.start(post(peer.url("/first"), "one"), kKeepBody));
    ASSERT_NE(first.response, nullptr) << "code " << first.transferCode;
    ASSERT_EQ(first.response->getHTTPVersion(), HTTPVersion::HTTP_2);
    const RequestWindow::Finished stalled = endOf(window, window.start(post(peer.url("/event"), "event"), kKeepBody));
    ASSERT_FALSE(stalled.reachedServer) << "code " << stalled.transferCode;
    for (int i = 0; i < 2; ++i) {
        const RequestWindow::Finished again = endOf(window, window.start(post(peer.url("/event"), "event"), kKeepBody));
        ASSERT_NE(again.response, nullptr) << "code " << again.transferCode;
        EXPECT_EQ(again.response->getHTTPStatus().getCode(), 200);
        EXPECT_EQ(again.response->getHTTPVersion(), HTTPVersion::HTTP_1_1);
        EXPECT_TRUE(again.reachedServer);
    }
}

// A request whose body went out waits for its answer as long as it takes:
// nothing moving for seconds then is no stall.
TEST_F(Http2Refusals, ASlowAnswerIsNoStall) {
    H2Peer peer(python_, "slow", folder.path());
    TrustOnly trust(peer.cert());
    RequestControl control;
    RequestWindow window(control, 1);
    const RequestWindow::Finished done = endOf(window, window.start(post(peer.url("/event"), "event"), kKeepBody));
    ASSERT_NE(done.response, nullptr) << "code " << done.transferCode;
    EXPECT_EQ(done.response->getHTTPStatus().getCode(), 200);
    EXPECT_TRUE(done.reachedServer);
}

// The same peer answering: requests multiplexed on its connection reached it.
TEST_F(Http2Refusals, AnsweredStreamsReachedTheServer) {
    H2Peer peer(python_, "answer", folder.path());
    TrustOnly trust(peer.cert());
    RequestControl control;
    RequestWindow window(control, 4);
    std::vector<std::size_t> slots;
    for (int i = 0; i < 4; ++i) slots.push_back(window.start(post(peer.url("/event"), "event"), kKeepBody));
    int answered = 0;
    while (answered < 4) {
        for (RequestWindow::Finished& done : window.wait(RequestWindow::Clock::now() + std::chrono::seconds(1))) {
            ASSERT_NE(done.response, nullptr) << "code " << done.transferCode;
            EXPECT_EQ(done.response->getHTTPStatus().getCode(), 200);
            EXPECT_EQ(done.response->getHTTPVersion(), HTTPVersion::HTTP_2);
            EXPECT_TRUE(done.reachedServer);
            ++answered;
        }
    }
}

}  // namespace
