// vora-host: loads a tracker plug-in the way a host SDK does and hands it
// command messages, one JSON text per line, from a script or standard input.
//
// By default every command sent is echoed ("host     > ...") and the
// plug-in's debug output (its standard error) is relayed line by line
// ("plug-in  | ..."), both through one pipe so they come out in the order
// they happened.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/host/receiver_process.h"
#include "tools/host_script.h"
#include "vora/plugin_interface.h"

namespace {

using namespace vora_host;

// Marks a line the host itself wrote into the relay pipe.
constexpr char kHostMark = '\x01';

volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

// Our own messages go to the real standard error, which stays ours even
// while the plug-in's is redirected.
int errorFd = STDERR_FILENO;

void writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void fail(const std::string& message) { writeAll(errorFd, "vora-host: " + message + "\n"); }

// The plug-in beside an installed vora-host (bin/ and lib/ of one prefix),
// else the one of the build that made it.
std::string defaultPlugin() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        const std::string self(path, static_cast<size_t>(length));
        const std::string installed = self.substr(0, self.rfind('/') + 1) + TESSAVINE_INSTALLED_PLUGIN;
        if (::access(installed.c_str(), F_OK) == 0) return installed;
    }
    return TESSAVINE_DEFAULT_PLUGIN;
}

void printUsage(int fd) {
    writeAll(fd,
             "usage: vora-host [--plugin PATH] [--log] [--quiet] [SCRIPT]\n"
             "       vora-host --receiver [RECEIVER OPTIONS] [--plugin PATH] [--log] [--quiet] [SCRIPT]\n"
             "\n"
             "Loads a tracker plug-in with dlopen, resolves createVoraPluginInterface and\n"
             "hands it one command message per line of SCRIPT (standard input when SCRIPT\n"
             "is absent or -). At end of input the plug-in is unloaded, which runs its\n"
             "shutdown: queued events are sent or written to the backup file.\n"
             "\n"
             "Script lines:\n"
             "  {\"event\":...}      a command message, handed to the plug-in as it stands\n"
             "  sleep SECONDS      wait (fractions allowed), e.g. to let the worker send\n"
             "  # text, blank      skipped\n"
             "\n"
             "Options:\n"
             "  --plugin PATH      the plug-in to load (default: " + defaultPlugin() + ")\n" +
             "  --log              switch the plug-in's core log on before the first command\n"
             "  --quiet            neither echo commands nor relay the plug-in's debug output\n"
             "  --help             this text\n"
             "\n"
             "With --receiver, the session is played against a fresh attribution-receiver:\n"
             "it listens on a free port, the plug-in reaches it as its HTTP proxy (so the\n"
             "plug-in's endpoints must be http:// URLs), and it is stopped once the plug-in\n"
             "is unloaded, when it reports. These receiver options are passed on:\n"
             "  --expect FILE, --strict, --status [ZONE=]CODE, --first [ZONE=]N:CODE,\n"
             "  --record FILE, --http-ui PORT, --pretty, --delay-ms N (see attribution-receiver --help)\n"
             "  --receiver-path PATH   the receiver to run (default: the one beside vora-host)\n"
             "\n"
             "Exit status:\n"
             "  0    every line was handled and the plug-in unloaded\n"
             "  1    wrong usage\n"
             "  2    the script cannot be read\n"
             "  3    the plug-in library cannot be loaded\n"
             "  4    a symbol the host needs is missing from the plug-in\n"
             "  5    a script line is malformed (the plug-in is still unloaded)\n"
             "  6    the plug-in stayed loaded after dlclose (its shutdown did not run)\n"
             "  7    --receiver: the receiver could not be started or failed\n"
             "  8    --receiver --expect: the session did not match the expectation\n"
             "  130  interrupted (the plug-in is still unloaded)\n");
}

struct Options {
    std::string plugin = defaultPlugin();
    std::string script;  // empty: standard input
    bool coreLog = false;
    bool quiet = false;
    bool receiver = false;
    std::string receiverPath;
    std::vector<std::string> receiverOptions;  // passed on as they stand
};

// Receiver options vora-host passes on with --receiver, and whether each
// takes a value.
struct ForwardedOption {
    const char* name;
    bool takesValue;
};
constexpr ForwardedOption kForwarded[] = {
    {"--expect", true}, {"--strict", false}, {"--status", true},   {"--first", true},
    {"--record", true}, {"--http-ui", true}, {"--pretty", false}, {"--delay-ms", true},
};

// The endpoints of the plug-in built with this host, so the receiver names
// each zone by the URL it is sent to.
constexpr const char* kZoneUrls[][2] = {
    {"test", TESSAVINE_ENDPOINT_TEST},
    {"sandbox", TESSAVINE_ENDPOINT_SANDBOX},
    {"live", TESSAVINE_ENDPOINT_LIVE},
};

const ForwardedOption* findForwarded(const std::string& arg) {
    for (const ForwardedOption& option : kForwarded) {
        if (arg == option.name) return &option;
    }
    return nullptr;
}

// Returns -1 when parsing went well, else the exit code.
int parseOptions(int argc, char** argv, Options& options) {
    bool haveScript = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(STDOUT_FILENO);
            return kExitOk;
        } else if (arg == "--plugin") {
            if (i + 1 >= argc) {
                fail("--plugin needs a path");
                return kExitUsage;
            }
            options.plugin = argv[++i];
        } else if (arg == "--log") {
            options.coreLog = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--receiver") {
            options.receiver = true;
        } else if (arg == "--receiver-path") {
            if (i + 1 >= argc) {
                fail("--receiver-path needs a path");
                return kExitUsage;
            }
            options.receiverPath = argv[++i];
        } else if (const ForwardedOption* forwarded = findForwarded(arg)) {
            options.receiverOptions.push_back(arg);
            if (forwarded->takesValue) {
                if (i + 1 >= argc) {
                    fail(arg + " needs a value");
                    return kExitUsage;
                }
                options.receiverOptions.push_back(argv[++i]);
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            fail("unknown option " + arg + " (see --help)");
            return kExitUsage;
        } else if (haveScript) {
            fail("only one script can be given (see --help)");
            return kExitUsage;
        } else {
            haveScript = true;
            options.script = arg == "-" ? "" : arg;
        }
    }
    if (!options.receiver && (!options.receiverOptions.empty() || !options.receiverPath.empty())) {
        fail((options.receiverOptions.empty() ? std::string("--receiver-path") : options.receiverOptions.front()) +
             " needs --receiver");
        return kExitUsage;
    }
    return -1;
}

// Reads lines with plain read(2) so that an interrupt ends the input instead
// of being retried inside the standard streams.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // False at end of input, on a read error or after an interrupt.
    bool next(std::string& line) {
        for (;;) {
            const auto end = buffer_.find('\n', start_);
            if (end != std::string::npos) {
                line.assign(buffer_, start_, end - start_);
                start_ = end + 1;
                return true;
            }
            if (eof_) {
                if (start_ >= buffer_.size()) return false;
                line.assign(buffer_, start_, std::string::npos);
                start_ = buffer_.size();
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[4096];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR && !interrupted) continue;
            if (got < 0) error_ = errno != EINTR;
            if (got <= 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    bool failed() const { return error_; }

private:
    int fd_;
    std::string buffer_;
    size_t start_ = 0;
    bool eof_ = false;
    bool error_ = false;
};

void sleepFor(double seconds) {
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (::nanosleep(&left, &left) != 0 && errno == EINTR && !interrupted) {
    }
}

// Forwards what arrives on `in` to standard output, one labelled line at a
// time, until every writer has closed the pipe. Runs in a child process so
// that nothing is lost when the host dies in the middle of a command.
[[noreturn]] void relayLines(int in) {
    std::string pending;
    char chunk[4096];
    auto flushLine = [](const std::string& line) {
        if (!line.empty() && line[0] == kHostMark) {
            writeAll(STDOUT_FILENO, "host     > " + line.substr(1) + "\n");
        } else if (!trim(line).empty()) {  // the log's line breaks double up
            writeAll(STDOUT_FILENO, "plug-in  | " + line + "\n");
        }
    };
    for (;;) {
        const ssize_t got = ::read(in, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
            flushLine(pending.substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) flushLine(pending);
    ::_exit(0);
}

// While active, the process's standard error goes into the relay.
class Relay {
public:
    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        std::fflush(nullptr);
        child_ = ::fork();
        if (child_ < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        if (child_ == 0) {
            ::close(fds[1]);
            relayLines(fds[0]);
        }
        ::close(fds[0]);
        savedError_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        errorFd = savedError_;
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        return true;
    }

    void hostLine(const std::string& text) const {
        if (child_ > 0) writeAll(STDERR_FILENO, std::string(1, kHostMark) + text + "\n");
    }

    // Gives standard error back and waits until the relay has written all.
    void stop() {
        if (child_ <= 0) return;
        ::dup2(savedError_, STDERR_FILENO);
        ::close(savedError_);
        errorFd = STDERR_FILENO;
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        child_ = -1;
    }

    ~Relay() { stop(); }

private:
    pid_t child_ = -1;
    int savedError_ = -1;
};

bool stillLoaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// The receiver's exit status when a session does not match its expectation.
constexpr int kReceiverSessionDiffers = 4;

// Starts the receiver and makes the plug-in's HTTP requests go to it.
bool startReceiver(const Options& options, tessavine_host::ReceiverProcess& receiver) {
    std::vector<std::string> arguments;
    bool https = false;
    for (const auto& zone : kZoneUrls) {
        arguments.push_back("--zone-url");
        arguments.push_back(std::string(zone[0]) + "=" + zone[1]);
        https = https || std::string(zone[1]).compare(0, 8, "https://") == 0;
    }
    arguments.insert(arguments.end(), options.receiverOptions.begin(), options.receiverOptions.end());
    const std::string program =
        options.receiverPath.empty() ? tessavine_host::receiverBesideThisProgram() : options.receiverPath;
    std::string error;
    if (!receiver.start(program, arguments, error)) {
        fail("--receiver: " + error);
        return false;
    }
    // libcurl takes the proxy from the environment for every transfer.
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(receiver.proxyPort())).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    if (https && options.plugin == defaultPlugin()) {
        fail("note: the plug-in of this build sends to https:// endpoints, which no proxy can read; build it "
             "with http:// endpoints (TESSAVINE_ENDPOINT_TEST, _SANDBOX, _LIVE) to see its events");
    }
    return true;
}

int run(const Options& options) {
    int scriptFd = STDIN_FILENO;
    if (!options.script.empty()) {
        scriptFd = ::open(options.script.c_str(), O_RDONLY | O_CLOEXEC);
        if (scriptFd < 0) {
            fail("cannot read script " + options.script + ": " + std::strerror(errno));
            return kExitScript;
        }
    }

    // Started before the relay, so its lines are its own, not the plug-in's.
    tessavine_host::ReceiverProcess receiver;
    if (options.receiver && !startReceiver(options, receiver)) {
        if (scriptFd != STDIN_FILENO) ::close(scriptFd);
        return kExitReceiverFailed;
    }

    Relay relay;
    if (!options.quiet && !relay.start()) fail("cannot relay the plug-in's output; it goes to standard error");

    // A path without a slash would make dlopen search the library path.
    const std::string path = options.plugin.find('/') == std::string::npos ? "./" + options.plugin
                                                                           : options.plugin;
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        relay.stop();
        fail("cannot load plug-in " + options.plugin + ": " + (why ? why : "unknown error"));
        return kExitLibrary;
    }
    auto unload = [&] {
        ::dlclose(library);
        library = nullptr;
        return !stillLoaded(path);
    };

    using CreateFn = VoraPluginInterface* (*)();
    auto create = reinterpret_cast<CreateFn>(::dlsym(library, "createVoraPluginInterface"));
    VoraPluginInterface* plugin = create ? create() : nullptr;
    if (plugin == nullptr || plugin->triggerEventCallback == nullptr) {
        unload();
        relay.stop();
        fail(std::string("plug-in ") + options.plugin +
             (create ? " returned no usable interface record" : " has no symbol createVoraPluginInterface"));
        return kExitSymbol;
    }
    if (options.coreLog) {
        using SetLogFn = void (*)(bool);
        auto setLog = reinterpret_cast<SetLogFn>(::dlsym(library, kSetCoreLogSymbol));
        if (setLog == nullptr) {
            unload();
            relay.stop();
            fail("plug-in " + options.plugin + " has no symbol " + kSetCoreLogSymbol +
                 " (VORA::Core::Logger::LogSetting::setUseVoraCoreLog(bool)), needed by --log");
            return kExitSymbol;
        }
        relay.hostLine("core log on");
        setLog(true);
    }

    int result = kExitOk;
    std::string badLine;
    LineReader reader(scriptFd);
    std::string raw;
    for (int number = 1; !interrupted && reader.next(raw); ++number) {
        const ScriptLine line = readScriptLine(raw, number);
        if (line.kind == ScriptLine::Skip) continue;
        if (line.kind == ScriptLine::Bad) {
            badLine = line.text;
            result = kExitBadLine;
            break;
        }
        relay.hostLine(line.text);
        if (line.kind == ScriptLine::Sleep) {
            sleepFor(line.seconds);
            continue;
        }
        plugin->triggerEventCallback(line.text.c_str());
    }
    if (reader.failed() && result == kExitOk) {
        badLine = "reading the script failed: " + std::string(std::strerror(errno));
        result = kExitScript;
    }
    if (scriptFd != STDIN_FILENO) ::close(scriptFd);
    if (interrupted && result == kExitOk) result = kExitInterrupted;

    relay.hostLine("unload");
    const bool unloaded = unload();
    relay.stop();
    if (options.receiver) {
        // Every send has been answered by now: the receiver has seen the whole session.
        const int status = receiver.stop();
        if (status == kReceiverSessionDiffers) {
            if (result == kExitOk) result = kExitSessionDiffers;
        } else if (status != 0) {
            fail("the receiver failed (exit status " + std::to_string(status) + ")");
            if (result == kExitOk) result = kExitReceiverFailed;
        }
    }
    if (!badLine.empty()) fail(badLine);
    if (!unloaded) {
        fail("plug-in " + options.plugin + " stayed loaded after dlclose; its shutdown did not run");
        if (result == kExitOk) result = kExitStayedLoaded;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parseOptions(argc, argv, options);
    if (parsed >= 0) return parsed;

    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read must end
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A relay that is gone must not kill the host in the middle of a command.
    ::signal(SIGPIPE, SIG_IGN);

    return run(options);
}
