/*
 * Turns the command line into an Options value, or into an exit status when no session is to run.
 * parseOptions walks the arguments once, storing flags and setting aside those meant for the
 * receiver, and checks combinations only after the loop, so options may come in any order before
 * --. Each refusal goes through usage, which prints the reason and yields the status to return.
 * The help text takes its loader wording and default plug-in path from the system's part, so it
 * differs between systems.
 */
#include "tools/host/options.h"

#include <cstddef>
#include <utility>

#include "tools/host/host_system.h"
#include "tools/host/plugin_module.h"

namespace tessavine_host {
namespace {

// Receiver options vora-host passes on with --receiver, and whether each
// takes a value.
struct ForwardedOption {
    // Compared with the whole argument, so --expect=FILE does not match and ends as an unknown
    // option.
    const char* name;
    bool takesValue;
};
// An option added here is accepted and passed on at once, but usageText names these by hand and
// needs it too.
constexpr ForwardedOption kForwarded[] = {
    {"--expect", true}, {"--strict", false}, {"--status", true},   {"--first", true},
    {"--record", true}, {"--http-ui", true}, {"--pretty", false}, {"--delay-ms", true},
};

const ForwardedOption* findForwarded(const std::string& arg) {
    for (const ForwardedOption& option : kForwarded) {
        if (arg == option.name) return &option;
    }
    return nullptr;
}

int usage(const std::string& why) {
    writeError("vora-host: " + why + "\n");
    return kExitUsage;
}

}  // namespace

// The option list and the exit statuses are written out by hand: a change to parseOptions or
// ExitCode has to be made here as well.
std::string usageText() {
    const LoaderTexts& loader = loaderTexts();
    return std::string(
               "usage: vora-host [--plugin PATH] [--keep-backup] [--log] [--quiet] [--strict-lint] [SCRIPT]\n"
               "       vora-host --receiver [RECEIVER OPTIONS] [--plugin PATH] [--keep-backup] [--log] [--quiet]\n"
               "                 [SCRIPT]\n"
               "       vora-host --receiver [RECEIVER OPTIONS] -- COMMAND [ARGUMENTS...]\n"
               "\n"
               "Loads a tracker plug-in with ") +
           loader.load +
           ", resolves createVoraPluginInterface and\n"
           "hands it one command message per line of SCRIPT (standard input when SCRIPT\n"
           "is absent or -). " +
           loader.atEnd +
           "\n"
           "Script lines:\n"
           "  {\"event\":...}      a command message, handed to the plug-in as it stands\n"
           "  sleep SECONDS      wait (fractions allowed), e.g. to let the worker send\n"
           "  # text, blank      skipped\n"
           "\n"
           "Every command is also checked for the mistakes the plug-in drops without a\n"
           "word (a line that is not JSON, an unknown command, a command before the first\n"
           "successful InitTracker, a member missing, of the wrong kind or in the wrong\n"
           "place); each finding is one line \"lint: line N: ...\" on standard error,\n"
           "--quiet or not. The command is still handed over as it stands. What is\n"
           "printed of a script is escaped (\\u001b), so it cannot steer the terminal.\n"
           "\n"
           "Options:\n"
           "  --plugin PATH      the plug-in to load (default: " +
           defaultPluginPath() +
           ")\n"
           "  --keep-backup      load the plug-in where it is, so that its backup file (kept\n"
           "                     beside it) carries held events from one run to the next;\n"
           "                     by default a private copy in a temporary folder is loaded,\n"
           "                     every run starts from an empty store and nothing is written\n"
           "                     beside the plug-in\n"
           "  --log              switch the plug-in's core log on before the first command\n"
           "  --quiet            neither echo commands nor relay the plug-in's debug output\n"
           "  --strict-lint      a lint finding fails the run (exit status 9)\n"
           "  --help             this text\n"
           "\n"
           "With --receiver, the session is played against a fresh attribution-receiver:\n"
           "it listens on a free port, the plug-in reaches it as its HTTP proxy (so the\n"
           "plug-in's endpoints must be http:// URLs), and it is stopped once the plug-in\n"
           "is unloaded, when it reports. These receiver options are passed on:\n"
           "  --expect FILE, --strict, --status [ZONE=]CODE, --first [ZONE=]N:CODE,\n"
           "  --record FILE, --http-ui PORT, --pretty, --delay-ms N (see attribution-receiver --help)\n"
           "  --receiver-path PATH   the receiver to run (default: the one beside vora-host)\n"
           "The receiver reads only plain http requests: the https requests of a plug-in\n"
           "with https:// endpoints are refused (nothing leaves the machine), and the\n"
           "session says so at its end.\n"
           "\n"
           "With -- COMMAND, the program COMMAND (a game that loads the plug-in itself)\n"
           "is run in place of a script, with http_proxy pointing at the receiver; the\n"
           "receiver is stopped when COMMAND ends. The exit status is the check's, unless\n"
           "COMMAND failed: then it is COMMAND's own (128 + N for a signal N), and said.\n"
           "COMMAND's plug-in keeps its backup file beside itself.\n"
           "\n"
           "Exit status:\n"
           "  0    every line was handled and the plug-in unloaded\n"
           "  1    wrong usage\n"
           "  2    the script cannot be read\n"
           "  3    the plug-in library cannot be loaded\n"
           "  4    a symbol the host needs is missing from the plug-in\n"
           "  5    a script line is malformed (the plug-in is still unloaded)\n"
           "  6    " +
           loader.stayedHelp +
           "\n"
           "  7    --receiver: the receiver could not be started or failed\n"
           "  8    --receiver --expect: the session did not match the expectation\n"
           "  9    --strict-lint: the lint found a mistake (every line was still handed over)\n"
           "  127  -- COMMAND: COMMAND could not be run\n"
           "  130  interrupted (the plug-in is still unloaded)\n";
}

// Arguments are handled strictly left to right, so the first problem or --help decides: --bogus
// --help prints the error, --help --bogus the help. After an early return, options may be partly
// filled.
int parseOptions(const std::vector<std::string>& arguments, Options& options) {
    // Set before the loop so that --plugin overrides it; when that is given twice, the last path
    // wins.
    options.plugin = defaultPluginPath();
    bool haveScript = false;
    // Kept apart because options.plugin already holds the default and cannot tell whether a path
    // was given.
    bool pluginGiven = false;
    const std::size_t count = arguments.size();
    for (std::size_t i = 1; i < count; ++i) {
        const std::string& arg = arguments[i];
        if (arg == "--help" || arg == "-h") {
            writeOutput(usageText());
            return kExitOk;
        } else if (arg == "--plugin") {
            if (i + 1 >= count) return usage("--plugin needs a path");
            // The next argument is taken whatever it looks like: --plugin --log makes --log the
            // path and leaves the core log off.
            options.plugin = arguments[++i];
            pluginGiven = true;
        } else if (arg == "--log") {
            options.coreLog = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--keep-backup") {
            options.keepBackup = true;
        } else if (arg == "--") {
            // Everything after -- belongs to the command, even words this host knows: in vora-host
            // --receiver -- game --quiet, i is 2, the command becomes game and --quiet, and
            // options.quiet stays false.
            options.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            if (options.command.empty()) return usage("-- needs a command to run");
            break;
        } else if (arg == "--strict-lint") {
            options.strictLint = true;
        } else if (arg == "--receiver") {
            options.receiver = true;
        } else if (arg == "--receiver-path") {
            if (i + 1 >= count) return usage("--receiver-path needs a path");
            options.receiverPath = arguments[++i];
        } else if (const ForwardedOption* forwarded = findForwarded(arg)) {
            // Name and value stay separate elements, in the order given: --delay-ms 50 adds two.
            // The value is not checked here.
            options.receiverOptions.push_back(arg);
            if (forwarded->takesValue) {
                if (i + 1 >= count) return usage(arg + " needs a value");
                options.receiverOptions.push_back(arguments[++i]);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Tested after the known options, and only for more than one character, so that a lone
            // - falls through to the script branch.
            return usage("unknown option " + arg + " (see --help)");
        } else if (haveScript) {
            return usage("only one script can be given (see --help)");
        } else {
            haveScript = true;
            // A lone - and no script both leave this empty, meaning standard input, but - still
            // counts as a script: a second one, or -- COMMAND, is refused.
            options.script = arg == "-" ? "" : arg;
        }
    }
    // Waits for the end of the loop because --receiver may follow its options. The message names
    // the first forwarded option: --strict --pretty without --receiver gives "--strict needs
    // --receiver".
    if (!options.receiver && (!options.receiverOptions.empty() || !options.receiverPath.empty())) {
        return usage((options.receiverOptions.empty() ? std::string("--receiver-path")
                                                      : options.receiverOptions.front()) +
                     " needs --receiver");
    }
    if (!options.command.empty()) {
        if (!options.receiver) return usage("-- COMMAND needs --receiver");
        if (haveScript) return usage("a script and -- COMMAND cannot both be given");
        // The command loads its own plug-in.
        for (const auto& [given, name] : {std::pair<bool, const char*>{pluginGiven, "--plugin"},
                                          {options.keepBackup, "--keep-backup"},
                                          {options.coreLog, "--log"},
                                          {options.strictLint, "--strict-lint"}}) {
            // The first in this list's order is named, not in the command line's: --log
            // --keep-backup reports --keep-backup. --quiet is not among them and is accepted.
            if (given) return usage(std::string(name) + " has no meaning with -- COMMAND, which loads its own plug-in");
        }
    }
    // No ExitCode has this value, so it cannot be taken for a finished run.
    return -1;
}

}  // namespace tessavine_host
