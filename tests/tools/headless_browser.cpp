/*
 * Runs Chromium without a window and drives it with DevTools protocol messages, JSON texts ended
 * by a zero byte, over two pipes. Every command goes through call(), which writes it and reads
 * until the answer with the same id arrives. The constructor starts the process in a group of its
 * own; open() must come before evaluate(), waitUntil() or screenshot(), because it sets the page
 * session they send along. close() asks the browser to quit, kills what is left of the group and
 * reaps it.
 */
#include "tests/tools/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/linux/write_all_posix.h"
#include "vora/core/string_util.h"

namespace tessavine_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kAnswerTimeout = std::chrono::seconds(30);

void writeAll(int fd, const std::string& text) {
    if (!VORA::Platform::writeAll(fd, text)) {
        throw std::runtime_error(std::string("writing to the browser: ") + std::strerror(errno));
    }
}

}  // namespace

// A non-empty TESSAVINE_CHROMIUM is returned without checking that it can be run. Otherwise the
// first executable "chromium" on PATH wins, empty entries are skipped, and an empty result means
// none was found.
std::string HeadlessBrowser::find() {
    if (const char* set = std::getenv("TESSAVINE_CHROMIUM"); set != nullptr && *set != '\0') {
        return set;
    }
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/chromium";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

HeadlessBrowser::HeadlessBrowser(const std::string& program, const fs::path& profile, const fs::path& log) {
    std::vector<std::string> arguments = {program,
                                          "--headless",
                                          "--disable-gpu",
                                          "--disable-quic",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--user-data-dir=" + profile.string(),
                                          "--remote-debugging-pipe"};
    // Its sandbox refuses to run as root; any other user keeps it.
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    arguments.push_back("about:blank");
    // These pointers lead into the strings of `arguments`, so that vector must be complete before
    // this point: a later push_back could move the strings. The closing null is what execv takes
    // as the end.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int commands[2];
    int answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(answers, O_CLOEXEC) != 0) {
        ::close(commands[0]);
        ::close(commands[1]);
        throw std::runtime_error("pipe");
    }
    // A log that cannot be opened is not an error: the browser then keeps this process's output
    // and error streams.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Processes the browser leaves behind when its group is killed come to
    // this process, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // Above 4 first, so the dup2 onto 3 and 4 cannot close a pipe end still needed.
        const int in = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
        // dup2 leaves 3 and 4 open across execv, while these copies and the original pipe ends
        // close there. The browser thus holds just the two ends it uses: it reads commands on 3
        // and answers on 4.
        const int back = ::fcntl(answers[1], F_DUPFD_CLOEXEC, 10);
        ::dup2(in, 3);
        ::dup2(back, 4);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Set in the parent as well as in the child, since either may run first. The group has to
    // exist before close() signals it by its negative id.
    if (pid_ > 0) ::setpgid(pid_, pid_);
    ::close(commands[0]);
    ::close(answers[1]);
    if (out >= 0) ::close(out);
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    if (pid_ < 0) {
        ::close(toBrowser_);
        ::close(fromBrowser_);
        throw std::runtime_error("fork");
    }
    // A first command shows that the browser is up. If execv failed, the child exits with 127, its
    // pipe ends close and this call throws. The destructor does not run for a constructor that
    // throws, so the process is cleaned up here.
    try {
        call("Browser.getVersion", json::object(), false);
    } catch (...) {
        close();
        throw;
    }
}

HeadlessBrowser::~HeadlessBrowser() { close(); }

json HeadlessBrowser::call(const std::string& method, json params, bool inPage) {
    const int id = nextId_++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (inPage) message["sessionId"] = session_;
    writeAll(toBrowser_, message.dump() + '\0');

    // Fixed once, so a steady stream of events cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    for (;;) {
        // Events come in between; only the answer with our id counts.
        for (auto end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
            // Text that does not parse is skipped, as are events, which have no id, and late
            // answers to earlier calls that timed out.
            const json answer = json::parse(pending_.substr(0, end), nullptr, false);
            pending_.erase(0, end + 1);
            if (answer.is_discarded() || answer.value("id", -1) != id) continue;
            if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
            return answer.value("result", json::object());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error(method + ": no answer from the browser");
        pollfd ready{fromBrowser_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) continue;
        char chunk[65536];
        const ssize_t got = ::read(fromBrowser_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the browser's end is closed. This can be seen only because the
        // constructor closed this process's own copy of that end.
        if (got <= 0) throw std::runtime_error(method + ": the browser closed its pipe");
        // A chunk may end in the middle of a message or hold several, so the rest stays in
        // pending_ for the next round or the next call.
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

void HeadlessBrowser::open(const std::string& url, int width, int height) {
    // The tab starts blank so that the window size is set before the real page loads. With a scale
    // factor of 1, a screenshot pixel is one CSS pixel.
    const json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    const json attached =
        call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
    session_ = attached.at("sessionId");
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, true);
    call("Page.navigate", {{"url", url}}, true);
    // The blank page may already be complete, so the address is compared too. The url must be
    // written just as the browser reports it, for example with the slash after a bare host name.
    if (!waitUntil("document.readyState === 'complete' && location.href === " + json(url).dump(),
                   std::chrono::seconds(30))) {
        throw std::runtime_error("the page did not load: " + url);
    }
}

json HeadlessBrowser::evaluate(const std::string& expression) {
    const json result = call("Runtime.evaluate",
                             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, true);
    if (result.contains("exceptionDetails")) {
        throw std::runtime_error("the page threw: " + result["exceptionDetails"].dump());
    }
    // An expression that gives undefined has no value in the answer and comes back as JSON null. A
    // promise is awaited first.
    return result.at("result").value("value", json());
}

// The condition is tested at least once, even with a timeout of zero. It must be a single
// expression, as it is placed inside Boolean(), and an exception in the page ends the wait by
// throwing.
bool HeadlessBrowser::waitUntil(const std::string& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (evaluate("Boolean(" + condition + ")") == json(true)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string HeadlessBrowser::screenshot() {
    const json shot = call("Page.captureScreenshot", {{"format", "png"}}, true);
    return VORA::Core::StringUtil::base64DecodeString(shot.at("data").get<std::string>());
}

// Returns whether the whole group is gone. A second call finds pid_ at -1 and does nothing, so the
// destructor may follow an explicit close.
bool HeadlessBrowser::close() {
    if (pid_ <= 0) return true;
    try {
        call("Browser.close", json::object(), false);
    } catch (const std::exception&) {
        // It may have gone already; the group is killed below either way.
    }
    ::close(toBrowser_);
    ::close(fromBrowser_);
    toBrowser_ = fromBrowser_ = -1;

    bool byItself = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            byItself = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever of the group is still there (helpers, or all of it) goes now.
    ::kill(-pid_, SIGKILL);
    if (!byItself) ::waitpid(pid_, &status, 0);
    const auto reapDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Helpers whose parent died now belong to this process and are reaped here. ECHILD means that
    // none of the group is left to wait for.
    while (std::chrono::steady_clock::now() < reapDeadline) {
        const pid_t done = ::waitpid(-pid_, &status, WNOHANG);
        if (done < 0 && errno == ECHILD) break;
        if (done <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Signal 0 delivers nothing and only tests whether the group exists; ESRCH says it has no
    // members.
    const bool gone = ::kill(-pid_, 0) != 0 && errno == ESRCH;
    pid_ = -1;
    return gone;
}

}  // namespace tessavine_test
