/*
 * Turns the exception in flight into a message on standard error and an exit code.
 * reportCurrentException has currentReport sort the exception into a Report, which print writes as
 * plain text or JSON and whose exit code it returns. Notices take a shorter way but share
 * printJson, so both kinds of line have the same keys. The form depends on state that reportAsJson
 * sets for the whole process; until it is called, output is plain.
 */
#include "Failure.h"

#include <tarvo/Exceptions.h>

#include "os/System.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace tarvo {
namespace cli {

// The numbers repeat the values of ExitCode by hand, so a change to one must be made in the other.
const char* const exitCodeHelp =
    "Exit codes:\n"
    "  0  success\n"
    "  1  any other failure\n"
    "  2  usage error (bad command line or value)\n"
    "  3  connection failure (no simulator, or the connection broke)\n"
    "  4  refused by the simulator (unknown dataref, wrong type, bad length, ...)\n";

namespace {

// The plugin gives no reason with this result; name the usual ones, the
// command's own first.
std::string otherErrorHint(const std::string& command)
{
    static const struct {
        const char* command;
        const char* cause;
    } causes[] = {
        {"set", "the dataref is read-only"},
        {"save-situation", "the path lies outside the simulator's situations folder, or it saves none there "
                           "(the stand-in saves below --situations DIR, or else in the folder its first line names)"},
        {"message", "the text is longer than the simulator takes (the stand-in takes 65536 bytes)"},
        {"watch", "the batch's values are too large to send at once"},
    };
    // Each cause is added with a leading "; ", to first when it belongs to command and to rest
    // otherwise. For "message" the text about its length thus comes first and the other three
    // follow in table order.
    std::string first, rest;
    for (const auto& c : causes)
        (command == c.command ? first : rest) += std::string("; ") + c.cause;
    // substr(2) drops the separator before the first cause. It relies on the table having at least
    // one entry, since on an empty string it would throw std::out_of_range.
    return "the simulator gives no reason; the usual causes: " + (first + rest).substr(2) +
           ". The stand-in's log (--verbose) names it";
}

} // namespace

// command matters only for OTHER_ERROR. INVALID_COMMAND, INVALID_COUNT and INVALID_ID have no case
// here and get the empty hint, like an unknown code.
std::string refusalHint(int protocolErrorCode, const std::string& command)
{
    switch (protocolErrorCode) {
    case ProtocolException::UNKNOWN_DATAREF:
        return "the simulator knows no dataref of that name; names are case-sensitive, "
               "e.g. sim/flightmodel/position/latitude";
    case ProtocolException::INVALID_TYPE:
        return "the dataref has another type; pick it with NAME:TYPE or --type "
               "(int, float, double, float-array, int-array, byte-array, string)";
    case ProtocolException::INVALID_LENGTH:
    case ProtocolException::INVALID_OFFSET:
        return "the length or offset does not fit the dataref's array";
    case ProtocolException::INVALID_DURATION:
        return "the simulator does not accept this duration; give a positive number of seconds";
    case ProtocolException::OTHER_ERROR:
        return otherErrorHint(command);
    default:
        return {};
    }
}

namespace {

bool asJson = false;
// Used by notices only; an error names the context handed to reportCurrentException.
std::string noticeContext;

// One failure as the user reads it. kind is a word for scripts: "usage",
// "connection", a refusal's result ("unknown_dataref"), ...
struct Report {
    int exit;
    std::string kind;
    std::string message;
    std::string hint;
    long long systemCode = -1; // the system's error code, when it gave one
};

// The word for a Failure that was made without a kind of its own.
std::string kindOf(ExitCode code)
{
    switch (code) {
    case EXIT_USAGE: return "usage";
    case EXIT_CONNECTION: return "connection";
    case EXIT_REFUSED: return "refused";
    default: return "other";
    }
}

// exit is a JSON value rather than an int so that notice can pass null where an error passes its
// number.
void printJson(const char* level, const std::string& code, const nlohmann::json& exit, const std::string& context,
               const std::string& message, const std::string& hint, long long systemCode)
{
    // ordered_json keeps the keys in the order written here, where the plain json type would sort
    // them. system_code starts as null and is replaced only by a code that is not negative.
    nlohmann::ordered_json j = {{"level", level},     {"code", code}, {"exit", exit},
                                {"command", context}, {"message", message},
                                {"hint", hint},       {"system_code", nullptr}};
    if (systemCode >= 0)
        j["system_code"] = systemCode;
    // The indent of -1 keeps the object on one line. The replace handler puts U+FFFD for bytes
    // that are not valid UTF-8, for instance from a path; the default handler would throw while a
    // failure is being reported.
    std::cerr << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// Plain: "tarvo: CONTEXT: MESSAGE" and "hint: HINT". As JSON one object on
// one line.
int print(const std::string& context, const Report& r, bool json)
{
    if (json) {
        printJson("error", r.kind, r.exit, context, r.message, r.hint, r.systemCode);
        return r.exit;
    }
    std::cerr << "tarvo: ";
    if (!context.empty())
        std::cerr << context << ": ";
    std::cerr << r.message << '\n';
    if (!r.hint.empty())
        std::cerr << "hint: " << r.hint << '\n';
    return r.exit;
}

// The first handler that matches wins, so Failure and UsageError, both runtime_errors, must stand
// before std::exception or they would lose their exit codes and hints.
Report currentReport(const std::string& context)
{
    try {
        // Needs an exception in flight; without one, a bare throw ends the program through
        // std::terminate.
        throw;
    } catch (const Failure& e) {
        return {e.code, e.kind.empty() ? kindOf(e.code) : e.kind, e.what(), e.hint, e.systemCode};
    } catch (const UsageError& e) {
        return {EXIT_USAGE, "usage", e.what(), "see 'tarvo --help' and 'tarvo COMMAND --help'"};
    } catch (const ProtocolException& e) {
        // context doubles as the command name here: "set" puts the read-only cause first in the
        // hint for OTHER_ERROR.
        return {EXIT_REFUSED, protocolErrorName(e.getErrorCode()), std::string("refused by the simulator: ") + e.what(),
                refusalHint(e.getErrorCode(), context)};
    } catch (const IOException& e) {
        std::string hint = troubleOf(e.getErrorCode()) == Trouble::Reset
                               ? "the simulator closed the connection: it stopped or restarted, or ended this "
                                 "connection after a request it could not take"
                               : "";
        return {EXIT_CONNECTION, "connection",
                std::string("the connection to the simulator failed: ") + e.what() + " (" +
                    describeErrorCode(e.getErrorCode()) + ")",
                hint, static_cast<long long>(e.getErrorCode())};
    } catch (const NotConnectedException& e) {
        return {EXIT_CONNECTION, "connection", e.what(), ""};
    } catch (const std::exception& e) {
        return {EXIT_OTHER, "other", e.what(), ""};
    } catch (...) {
        return {EXIT_OTHER, "other", "unknown failure", ""};
    }
}

} // namespace

std::string protocolErrorName(int protocolErrorCode)
{
    switch (protocolErrorCode) {
    case ProtocolException::INVALID_COMMAND: return "invalid_command";
    case ProtocolException::UNKNOWN_DATAREF: return "unknown_dataref";
    case ProtocolException::INVALID_TYPE: return "invalid_type";
    case ProtocolException::INVALID_LENGTH: return "invalid_length";
    case ProtocolException::INVALID_OFFSET: return "invalid_offset";
    case ProtocolException::INVALID_COUNT: return "invalid_count";
    case ProtocolException::INVALID_ID: return "invalid_id";
    case ProtocolException::INVALID_DURATION: return "invalid_duration";
    default: return "other_error";
    }
}

// Example: UNKNOWN_DATAREF during "get" becomes a Report with exit 4 and kind "unknown_dataref";
// print writes it and the caller gets 4.
int reportCurrentException(const std::string& context) { return print(context, currentReport(context), asJson); }

void reportAsJson(bool on, const std::string& command)
{
    asJson = on;
    noticeContext = command;
}

void notice(const std::string& code, const std::string& message)
{
    // The -1 leaves system_code null. The plain form drops code, which only scripts reading JSON
    // get to see.
    if (asJson)
        printJson("notice", code, nullptr, noticeContext, message, "", -1);
    else
        std::cerr << "tarvo: " << message << std::endl;
}

} // namespace cli
} // namespace tarvo
