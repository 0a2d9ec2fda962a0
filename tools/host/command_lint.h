// The host's check of each command it hands over. The plug-in drops some
// common mistakes without a word (or with a log line only while its core log
// is on); the host sees every command and names them, one finding per
// mistake, without changing what it hands over.
#pragma once

#include <string>
#include <vector>

namespace tessavine_host {

class CommandLint {
public:
    // The findings for the command on script line `lineNumber`, each a whole
    // line "lint: line N: ...". Commands are checked in the order they are
    // handed over: whether an "InitTracker" has succeeded depends on the
    // lines before.
    std::vector<std::string> check(const std::string& command, int lineNumber);

private:
    bool initialized_ = false;
    std::string failedInit_;  // why the last "InitTracker" failed, while none has succeeded
};

}  // namespace tessavine_host
