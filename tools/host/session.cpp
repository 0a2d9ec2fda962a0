#include "tools/host/session.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/host/command_lint.h"
#include "tools/host/command_run.h"
#include "tools/host/debug_relay.h"
#include "tools/host/host_system.h"
#include "tools/host/https_watch.h"
#include "tools/host/plugin_copy.h"
#include "tools/host/plugin_module.h"
#include "tools/host/receiver_process.h"
#include "tools/host/script_line.h"
#include "tools/receiver/terminal_text.h"
#include "vora/plugin_interface.h"

namespace tessavine_host {
namespace {

// The mangled name the --log option calls.
constexpr const char* kSetCoreLogSymbol = "_ZN4VORA4Core6Logger10LogSetting17setUseVoraCoreLogEb";

// The receiver's exit status when a session does not match its expectation.
constexpr int kReceiverSessionDiffers = 4;

// The endpoints of the plug-in built with this host, so the receiver names
// each zone by the URL it is sent to.
constexpr const char* kZoneUrls[][2] = {
    {"test", TESSAVINE_ENDPOINT_TEST},
    {"sandbox", TESSAVINE_ENDPOINT_SANDBOX},
    {"live", TESSAVINE_ENDPOINT_LIVE},
};

// Messages may quote a script's line or a path: escaped for the terminal.
void fail(const std::string& message) { writeError("vora-host: " + tessavine_receiver::terminalSafe(message) + "\n"); }

// Starts the receiver.
bool startReceiver(const Options& options, ReceiverProcess& receiver) {
    std::vector<std::string> arguments;
    bool httpsBuild = false;
    for (const auto& zone : kZoneUrls) {
        arguments.push_back("--zone-url");
        arguments.push_back(std::string(zone[0]) + "=" + zone[1]);
        httpsBuild = httpsBuild || std::string(zone[1]).compare(0, 8, "https://") == 0;
    }
    arguments.insert(arguments.end(), options.receiverOptions.begin(), options.receiverOptions.end());
    const std::string program = options.receiverPath.empty() ? receiverBesideThisProgram() : options.receiverPath;
    std::string error;
    if (!receiver.start(program, arguments, error)) {
        fail("--receiver: " + error);
        return false;
    }
    if (httpsBuild && options.command.empty() && options.plugin == defaultPluginPath()) {
        fail("note: the plug-in of this build sends to https:// endpoints, which no proxy can read; build it "
             "with http:// endpoints (TESSAVINE_ENDPOINT_TEST, _SANDBOX, _LIVE) to see its events");
    }
    return true;
}

// Makes the plug-in's HTTP requests go to the receiver and its HTTPS
// requests to `https`, which refuses them. After the session's forks: the
// watch is a thread of this process.
bool pointProxies(const ReceiverProcess& receiver, HttpsWatch& https) {
    std::string error;
    if (!https.start(error)) {
        fail("--receiver: " + error);
        return false;
    }
    useProxies("http://127.0.0.1:" + std::to_string(receiver.proxyPort()), https.proxyUrl());
    return true;
}

// Loads the plug-in and takes its interface; kExitOk, or the exit status
// after the plug-in was let go again.
int openPlugin(const Options& options, const std::string& path, PluginModule& module, DebugRelay& relay,
               VoraPluginInterface*& plugin) {
    std::string error;
    if (!module.load(path, error)) {
        relay.stop();
        fail("cannot load plug-in " + options.plugin + ": " + error);
        return kExitLibrary;
    }
    using CreateFn = VoraPluginInterface* (*)();
    const auto create = module.function<CreateFn>("createVoraPluginInterface");
    plugin = create ? create() : nullptr;
    if (plugin == nullptr || plugin->triggerEventCallback == nullptr) {
        module.unload();
        relay.stop();
        fail("plug-in " + options.plugin +
             (create ? " returned no usable interface record" : " has no symbol createVoraPluginInterface"));
        return kExitSymbol;
    }
    if (options.coreLog) {
        using SetLogFn = void (*)(bool);
        const auto setLog = module.function<SetLogFn>(kSetCoreLogSymbol);
        if (setLog == nullptr) {
            module.unload();
            relay.stop();
            fail("plug-in " + options.plugin + " has no symbol " + kSetCoreLogSymbol +
                 " (VORA::Core::Logger::LogSetting::setUseVoraCoreLog(bool)), needed by --log");
            return kExitSymbol;
        }
        relay.hostLine("core log on");
        setLog(true);
    }
    return kExitOk;
}

// Hands the script's commands to the plug-in, line by line; the session's
// exit status so far, with `badLine` set when a line or the script failed.
int playScript(const Options& options, ScriptInput& input, VoraPluginInterface& plugin, DebugRelay& relay,
               std::string& badLine) {
    int result = kExitOk;
    CommandLint lint;
    bool linted = false;
    std::string raw;
    for (int number = 1; !interrupted() && input.next(raw); ++number) {
        const ScriptLine line = readScriptLine(std::move(raw), number);
        if (line.kind == ScriptLine::Skip) continue;
        if (line.kind == ScriptLine::Bad) {
            badLine = line.text;
            result = kExitBadLine;
            break;
        }
        if (line.kind == ScriptLine::Sleep) {
            relay.hostLine(line.text);
            sleepFor(line.seconds);
            continue;
        }
        // Before the echo: the finding is about the line that follows it.
        for (const std::string& finding : lint.check(line.text, number)) {
            writeError(tessavine_receiver::terminalSafe(finding) + "\n");
            linted = true;
        }
        relay.hostLine(line.text);
        plugin.triggerEventCallback(line.text.c_str());
    }
    if (!input.failure().empty() && result == kExitOk) {
        badLine = "reading the script failed: " + input.failure();
        result = kExitScript;
    }
    if (interrupted() && result == kExitOk) result = kExitInterrupted;
    if (linted && options.strictLint && result == kExitOk) result = kExitLintFindings;
    return result;
}

// After the plug-in was let go (or the command ended): every send has been
// answered by now, so the receiver has seen the whole session. The
// session's exit status.
int stopReceiver(ReceiverProcess& receiver, const HttpsWatch& https, int result) {
    const int status = receiver.stop();
    if (const std::string explanation = httpsExplanation(https); !explanation.empty()) fail(explanation);
    if (status == kReceiverSessionDiffers) {
        if (result == kExitOk) result = kExitSessionDiffers;
    } else if (status != 0) {
        fail("the receiver failed (exit status " + std::to_string(status) + ")");
        if (result == kExitOk) result = kExitReceiverFailed;
    }
    return result;
}

// `vora-host --receiver -- COMMAND`: the game in place of a script.
int runCommandSession(const Options& options) {
    ReceiverProcess receiver;
    HttpsWatch https;
    if (!startReceiver(options, receiver) || !pointProxies(receiver, https)) return kExitReceiverFailed;
    CommandEnd end;
    std::string error;
    const bool ran = runCommand(options.command, end, error);
    // The check's status, unless the command failed: its own then.
    const int checked = stopReceiver(receiver, https, kExitOk);
    if (!ran) {
        fail("cannot run " + options.command.front() + ": " + error);
        return kExitCommandNotRun;
    }
    if (end.status != 0) {
        fail(options.command.front() + " failed (" + end.how + "); its status is vora-host's" +
             (checked == kExitOk ? "" : ", the check's would have been " + std::to_string(checked)));
        return end.status;
    }
    return checked;
}

}  // namespace

int runSession(const Options& options) {
    if (!options.command.empty()) return runCommandSession(options);

    std::string error;
    const std::unique_ptr<ScriptInput> input = ScriptInput::open(options.script, error);
    if (!input) {
        fail("cannot read script " + options.script + ": " + error);
        return kExitScript;
    }

    // Started before the relay, so its lines are its own, not the plug-in's.
    ReceiverProcess receiver;
    HttpsWatch https;
    if (options.receiver && !startReceiver(options, receiver)) return kExitReceiverFailed;

    // Before the module, so that it goes after the plug-in was let go.
    removeLeftPrivateFolders();
    PluginCopy copy;
    std::string path = options.plugin;
    if (!options.keepBackup) {
        path = copy.make(options.plugin, error);
        if (path.empty()) {
            fail("cannot load plug-in " + options.plugin + ": " + error + " (--keep-backup loads it where it is)");
            return kExitLibrary;
        }
    }

    // Before the plug-in is loaded: its first line may come from its load.
    DebugRelay relay;
    if (!options.quiet && !relay.start()) fail("cannot relay the plug-in's output; it goes where it would without the host");
    if (options.receiver && !pointProxies(receiver, https)) {
        relay.stop();
        return kExitReceiverFailed;
    }

    PluginModule module;
    VoraPluginInterface* plugin = nullptr;
    if (const int opened = openPlugin(options, path, module, relay, plugin); opened != kExitOk) return opened;

    std::string badLine;
    int result = playScript(options, *input, *plugin, relay, badLine);

    relay.hostLine("unload");
    const PluginModule::Unloaded unloaded = module.unload();
    if (!unloaded.note.empty()) relay.hostLine(unloaded.note);
    relay.stop();
    // A DLL that stays mapped cannot be removed yet: a later run removes it.
    if (unloaded.mappedUntilExit) {
        copy.leave();
    } else {
        copy.remove();
    }
    if (options.receiver) result = stopReceiver(receiver, https, result);
    if (!badLine.empty()) fail(badLine);
    if (unloaded.stayedLoaded) {
        fail("plug-in " + options.plugin + " stayed loaded after " + loaderTexts().unload +
             "; its shutdown did not run");
        if (result == kExitOk) result = kExitStayedLoaded;
    }
    return result;
}

}  // namespace tessavine_host
