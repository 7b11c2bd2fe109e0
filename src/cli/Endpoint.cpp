/*
 * Turns the text of --tcp or --channel into an Endpoint, connects an XPlane object to it, and
 * words what goes wrong in terms of that endpoint. Text that does not fit ends in a UsageError
 * while parsing. connect turns the library's IOException into a Failure with the hint that hintFor
 * picks; reportCurrentFailure serves for what is thrown later, rewording a time limit that ran out
 * and leaving the rest to reportCurrentException.
 */
#include "Endpoint.h"

#include "Failure.h"
#include "os/System.h"

#include <tarvo/XPlane.h>

#include <charconv>

namespace tarvo {
namespace cli {

Endpoint Endpoint::fromTcp(const std::string& text)
{
    // With no colon both searches give npos and with one colon the same position, so they differ
    // only for two colons or more, as in ::1.
    if (text.find(':') != text.rfind(':') || (!text.empty() && text[0] == '['))
        throw UsageError("--tcp " + text + ": IPv6 is not supported; give an IPv4 address or a host name that has one, "
                         "e.g. 127.0.0.1:22610");
    Endpoint e;
    e.tcp = true;
    e.port = XPlane::defaultTCPPort;
    std::string::size_type colon = text.rfind(':');
    // Without a colon this is substr(0, npos), the whole text, and the default port stays.
    e.host = text.substr(0, colon);
    if (colon != std::string::npos) {
        const char* first = text.data() + colon + 1;
        const char* last = text.data() + text.size();
        unsigned long port = 0;
        auto r = std::from_chars(first, last, port);
        // from_chars stops at the first character that is no digit, so 80x leaves r.ptr short of
        // last. The range is checked on the unsigned long, before the cast: 70000 would otherwise
        // wrap to port 4464.
        if (first == last || r.ec != std::errc() || r.ptr != last || port == 0 || port > 65535)
            throw UsageError("--tcp " + text + ": the port must be a number from 1 to 65535");
        e.port = static_cast<unsigned short>(port);
    }
    if (e.host.empty())
        throw UsageError("--tcp " + text + ": a host is needed, e.g. 127.0.0.1:22610");
    return e;
}

Endpoint Endpoint::fromChannel(const std::string& name)
{
    if (name.empty())
        throw UsageError("--channel: the channel name must not be empty");
    if (name.size() > maxChannelName)
        throw UsageError("--channel: the name has " + std::to_string(name.size()) + " bytes; " + channelText("NAME") +
                         " takes at most " + std::to_string(maxChannelName));
    std::string fault = channelNameFault(name);
    if (!fault.empty())
        throw UsageError("--channel: " + fault);
    Endpoint e;
    e.channel = name;
    return e;
}

std::string Endpoint::describe() const { return tcp ? host + ":" + std::to_string(port) : channelText(channel); }

namespace {

// A result that is not empty starts with a blank; the default channel needs no argument.
std::string standInArguments(const Endpoint& e)
{
    if (e.tcp)
        return " --port " + std::to_string(e.port);
    if (e.channel == XPlane::defaultChannel)
        return "";
    return " --channel " + e.channel;
}

bool isRemote(const Endpoint& e) { return e.tcp && e.host != "localhost" && e.host.rfind("127.", 0) != 0; }

std::string remoteHint(const Endpoint& e)
{
    return "is the simulator running on " + e.host + ", with its remote-access plugin listening on TCP port " +
           std::to_string(e.port) + ", and does the firewall there (and on the way) let the port through?";
}

std::string hintFor(const Endpoint& e, unsigned long code)
{
    switch (troubleOf(code)) {
    case Trouble::NobodyThere:
        // A stand-in started here would not be reached at another host.
        if (isRemote(e))
            return remoteHint(e);
        return (e.tcp ? std::string("nothing accepts connections there")
                      : std::string("no simulator serves this ") + localWord) +
               "; start X-Plane with the remote-access plugin, or " + standInAdvice(standInArguments(e));
    case Trouble::OtherUser:
        return std::string("the process serving the ") + localWord +
               " belongs to another user; the library only talks to a simulator of your own user (or " +
               trustedServer + ")";
    case Trouble::NoAddress:
        return e.tcp ? "'" + e.host + "' is neither an IPv4 address nor a host name that resolves to one" : "";
    default:
        return "";
    }
}

} // namespace

int reportCurrentFailure(const std::string& context, const Endpoint& endpoint, std::chrono::milliseconds limit)
{
    try {
        throw;
    } catch (const IOException& e) {
        if (isTimeout(e.getErrorCode())) {
            try {
                // Thrown only to be caught just below: inside that handler the Failure is the
                // exception in flight, and so the one reportCurrentException rethrows and prints.
                throw Failure(EXIT_CONNECTION, "no answer from " + endpoint.describe() + " in time",
                              (isRemote(endpoint) ? remoteHint(endpoint) + " Or the simulator"
                                                  : std::string("the simulator")) +
                                  " may be stalled, busy or paused in a dialog, or the peer is no simulator; "
                                  "--timeout-ms sets how long to wait (now " + std::to_string(limit.count()) +
                                  " ms; 0 waits for ever)",
                              "connection", static_cast<long long>(e.getErrorCode()));
            } catch (...) {
                return reportCurrentException(context);
            }
        }
    } catch (...) {
    }
    // Leaving the handlers above makes the caller's exception the current one again, so a failure
    // other than a timeout is reported unchanged.
    return reportCurrentException(context);
}

void connect(XPlane& x, const Endpoint& endpoint)
{
    try {
        if (endpoint.tcp)
            x.connectTCP(endpoint.host, endpoint.port);
        else
            x.connectLocal(endpoint.channel);
    } catch (const IOException& e) {
        // Being a Failure, this passes by the IOException branches of reportCurrentFailure and
        // currentReport, so its wording and hint are printed as they stand.
        throw Failure(EXIT_CONNECTION,
                      "cannot connect to " + endpoint.describe() + ": " + e.what() + " (" +
                          describeErrorCode(e.getErrorCode()) + ")",
                      hintFor(endpoint, e.getErrorCode()), "connection", static_cast<long long>(e.getErrorCode()));
    }
}

} // namespace cli
} // namespace tarvo
