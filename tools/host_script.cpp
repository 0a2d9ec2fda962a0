/*
 * Builds the help text, reads the command line into Options and classifies script lines.
 * parseOptions() tells its caller whether to go on or which status to exit with. readScriptLine()
 * works on one line at a time with trim() and parseSeconds(), and reports a bad line in its
 * result. No state is kept between calls.
 */
#include "tools/host_script.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vora_host {
namespace {

// Parses the argument of "sleep"; false when it is not a plain non-negative
// number of seconds.
bool parseSeconds(const std::string& text, double& seconds) {
    // On empty text strtod would stop at once, which is also the end, and the test below would
    // take it as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno when a number is out of range, as for "1e999", but does not clear it on
    // success.
    errno = 0;
    seconds = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(seconds) &&
           seconds >= 0 && seconds <= 86400;
}

}  // namespace

// `words` supplies the phrases that differ between systems. The text starts as a std::string
// because string literals cannot be added to each other.
std::string usageText(const std::string& defaultPlugin, const SystemWords& words) {
    return std::string("usage: vora-host [--plugin PATH] [--log] [--quiet] [SCRIPT]\n"
                       "\n"
                       "Loads a tracker plug-in with ") +
           words.load +
           ", resolves createVoraPluginInterface and\n"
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
           "  --plugin PATH      the plug-in to load (default: " +
           defaultPlugin +
           ")\n"
           "  --log              switch the plug-in's core log on before the first command\n"
           "  --quiet            neither echo commands nor relay the plug-in's debug output\n"
           "  --help             this text\n"
           "\n"
           "Exit status:\n"
           "  0    every line was handled and the plug-in unloaded\n"
           "  1    wrong usage\n"
           "  2    the script cannot be read\n"
           "  3    the plug-in library cannot be loaded\n"
           "  4    a symbol the host needs is missing from the plug-in\n"
           "  5    a script line is malformed (the plug-in is still unloaded)\n"
           "  6    " +
           words.unloadStatus +
           "\n"
           "  130  interrupted (the plug-in is still unloaded)\n";
}

// Returns -1 when the program should go on, a value no ExitCode has; otherwise the exit status.
// `error` is set only with kExitUsage. Help returns at once, so arguments after it are not looked
// at.
int parseOptions(int argc, char** argv, Options& options, bool& help, std::string& error) {
    bool haveScript = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return kExitOk;
        } else if (arg == "--plugin") {
            if (i + 1 >= argc) {
                error = "--plugin needs a path";
                return kExitUsage;
            }
            // The next argument is taken whatever it looks like: "--plugin --log" makes "--log"
            // the path. If the option is repeated, the last path wins.
            options.plugin = argv[++i];
        } else if (arg == "--log") {
            options.coreLog = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            error = "unknown option " + arg + " (see --help)";
            return kExitUsage;
        } else if (haveScript) {
            error = "only one script can be given (see --help)";
            return kExitUsage;
        } else {
            // A flag of its own, because "-" leaves options.script empty and a second script after
            // it must still be refused.
            haveScript = true;
            options.script = arg == "-" ? "" : arg;
        }
    }
    return -1;
}

std::string trim(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    // For "  a b \r" the first kept character is at 2 and the last at 4, so 3 characters are
    // taken: "a b".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

ScriptLine readScriptLine(const std::string& raw, int number) {
    ScriptLine result;
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') return result;
    result.text = line;
    // compare() copes with lines shorter than five characters; they differ, so line[5] is read
    // only when it exists. The cast is needed because isspace is undefined for negative values.
    if (line.compare(0, 5, "sleep") == 0 &&
        (line.size() == 5 || std::isspace(static_cast<unsigned char>(line[5])))) {
        if (!parseSeconds(trim(line.substr(5)), result.seconds)) {
            result.kind = ScriptLine::Bad;
            // The message replaces the line's text, and `number` is used only here.
            result.text = "line " + std::to_string(number) + ": sleep needs a number of seconds: " + line;
            return result;
        }
        result.kind = ScriptLine::Sleep;
        return result;
    }
    result.kind = ScriptLine::Command;
    return result;
}

}  // namespace vora_host
