#pragma once

// How the tool ends: exit codes, and errors that carry a hint for the user
// besides the library's own message.

#include <stdexcept>
#include <string>
#include <utility>

namespace tarvo {
namespace cli {

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_OTHER = 1,      // anything not covered below
    EXIT_USAGE = 2,      // bad command line or bad value text
    EXIT_CONNECTION = 3, // no connection, or it broke during a request
    EXIT_REFUSED = 4,    // the simulator answered with an error result
};

// The exit code table as --help prints it.
extern const char* const exitCodeHelp;

// A command line that parsed but makes no sense (a bad value, a missing type).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure already put into words, with its exit code, an optional hint,
// for --json a word for scripts (by default the exit code's: "usage",
// "connection", "refused", "other"), and the system's error code when one
// caused it.
class Failure : public std::runtime_error {
public:
    Failure(ExitCode code, const std::string& message, std::string hint = {}, std::string kind = {},
            long long systemCode = -1)
        : std::runtime_error(message), code(code), hint(std::move(hint)), kind(std::move(kind)),
          systemCode(systemCode) {}
    ExitCode code;
    std::string hint;
    std::string kind;
    long long systemCode; // -1 for none
};

// "unknown_dataref", "invalid_type", ... "other_error".
std::string protocolErrorName(int protocolErrorCode);

// What to try when the simulator refuses command (its name, "set"; empty
// when not known) with this ProtocolException code; empty when there is
// nothing to say.
std::string refusalHint(int protocolErrorCode, const std::string& command = {});

// Prints the exception in flight (message, then a hint when there is one) to
// stderr and gives its exit code. Call only from inside a catch block.
int reportCurrentException(const std::string& context);

// From then on, reports are one JSON object on one line (for --json), and
// notices name command. Every line the tool writes on standard error under
// --json is one object of this one schema, every key always present:
//   "level":       "error" or "notice"
//   "code":        a word for scripts: for errors "usage", "connection",
//                  "no_plugin", "other", "not_found" or the refusal's result
//                  ("unknown_dataref", "invalid_type", ..., "other_error");
//                  for notices "reconnecting", "reconnected", "recorded"
//   "exit":        the exit code the tool ends with (errors), null (notices)
//   "command":     the command ("get"), "" when none was recognised
//   "message":     what the plain form says after "tarvo: COMMAND: "
//   "hint":        what to try, "" when there is nothing to say
//   "system_code": the system's error code (errno, GetLastError or
//                  WSAGetLastError) when one caused it, else null
void reportAsJson(bool on, const std::string& command = {});

// Something the user should know that is no failure: "tarvo: MESSAGE" on
// standard error, or one object with "level": "notice" under --json.
void notice(const std::string& code, const std::string& message);

} // namespace cli
} // namespace tarvo
