/*
 * Carries out the tool's commands: each run function makes its own XPlane, sets the time limit,
 * connects, does its exchanges and prints the result. One-shot commands send their request through
 * firstExchange and let failures leave as exceptions. The repeating ones, readBatch (which
 * runWatch draws through a WatchView) and runHotkeys, loop under a Ticker that ends them by
 * deadline or interrupt, and hand transport failures to reconnected. Refusals of a dataref are
 * turned into a Failure that names it, by refusalOf and rethrowNamingEntry.
 */
#include "Commands.h"

#include "Access.h"
#include "CatalogLookup.h"
#include "Failure.h"
#include "Probe.h"
#include "Ticker.h"
#include "os/System.h"

#include <tarvo/MultiGetter.h>
#include <tarvo/Reconnector.h>
#include <tarvo/XPlane.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

namespace tarvo {
namespace cli {

namespace {

// The time limit is set before connecting, so that it is already in place when the connection is
// made.
void connected(XPlane& x, const Common& common)
{
    x.setTimeout(common.timeLimit);
    connect(x, common.endpoint);
}

// --timeout bounds a stuck request too: no wait for the simulator outlasts
// the deadline.
void boundByDeadline(XPlane& x, const Common& common, const Ticker& ticker)
{
    // The cast cuts fractions, so 0.4 ms left becomes 0. A limit of zero is treated here as no
    // limit at all, hence the floor of 1 ms below, which also covers a deadline already past. With
    // a limit of 5000 ms and 1200 ms left, the request gets 1200 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ticker.untilDeadline());
    std::chrono::milliseconds limit = common.timeLimit;
    if (left < limit || limit.count() == 0)
        limit = std::max(left, std::chrono::milliseconds(1));
    if (limit != x.getTimeout())
        x.setTimeout(limit);
}

// Call from the handler of a transport failure. Without --reconnect the
// failure stands. With it the connection is made again (then also the
// registrations of again(), a batch's come by themselves), waiting ever
// longer between tries and saying so on stderr: true once back, false when
// Ctrl-C or the ticker's deadline came first.
bool reconnected(XPlane& x, const Common& common, const Ticker& ticker,
                 const std::function<void()>& again = [] {})
{
    // A bare throw passes on the exception being handled; outside a handler it would terminate the
    // program.
    if (!common.reconnect)
        throw;
    auto stopping = [&] { return interrupted() || ticker.pastDeadline(); };
    Reconnector::Policy policy;
    policy.initialDelay = std::chrono::seconds(1);
    policy.maxDelay = std::chrono::seconds(10);
    // The wait is cut into naps of 20 ms, so that Ctrl-C or the deadline ends it soon and not
    // after a delay of up to 10 s.
    policy.sleep = [&](std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (!stopping() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    // Returning false tells the Reconnector to give up. The delay is reported in seconds with
    // three significant digits, so 1500 ms reads "1.5 s".
    Reconnector keeper(x, policy, [&](const Reconnector::Attempt& a) {
        if (stopping())
            return false;
        if (a.connected) {
            notice("reconnected", a.number == 1 ? "connection lost; reconnected" : "reconnected");
        } else if (a.retrying) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3g", static_cast<double>(a.delay.count()) / 1000);
            notice("reconnecting", std::string("connection lost; retrying in ") + seconds + " s");
        }
        return true;
    });
    // The keeper is told the endpoint, because the connection was made outside it by connected().
    if (common.endpoint.tcp)
        keeper.rememberTCP(common.endpoint.host, common.endpoint.port);
    else
        keeper.rememberLocal(common.endpoint.channel);
    // The loop covers a connection that drops again while again() makes its registrations. A stop
    // request turns the exception into false, a failed connection starts another round, and an
    // IOException that leaves the connection intact goes to the caller.
    for (;;) {
        try {
            keeper.ensureConnected();
            again();
            return true;
        } catch (const IOException&) {
            if (stopping())
                return false;
            // Lost again at once: the callback said so when the try failed.
            if (x.hasFailed())
                continue;
            throw;
        }
    }
}

void printJson(const nlohmann::json& j)
{
    // The dump has no line breaks and endl flushes, so a program reading the pipe gets each object
    // whole and at once. Invalid UTF-8 is replaced, where the default would throw.
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// Draws the values of each watch tick: redrawn in place on a terminal, one
// line per tick otherwise, or one JSON object per tick.
class WatchView {
public:
    WatchView(const std::vector<DataRefItem>& items, bool json, std::optional<std::size_t> count)
        : items(items), json(json), terminal(!json && redrawableTerminal()), count(count)
    {
        // Names are measured once here, since they stay the same from tick to tick.
        for (const DataRefItem& s : items)
            nameWidth = std::max(nameWidth, s.name.size());
    }

    void show(std::size_t tick, const std::vector<Value>& values)
    {
        if (json)
            showJson(tick, values);
        else if (terminal)
            redraw(tick, values);
        else
            showLine(values);
    }

private:
    void showJson(std::size_t tick, const std::vector<Value>& values)
    {
        nlohmann::json list = nlohmann::json::array();
        // Values belong to items by position, so both vectors must have the same order and length.
        for (std::size_t i = 0; i < items.size(); ++i)
            list.push_back(toJson(items[i], values[i]));
        printJson({{"tick", tick}, {"values", list}});
    }

    void showLine(const std::vector<Value>& values)
    {
        for (std::size_t i = 0; i < items.size(); ++i)
            std::cout << (i ? "  " : "") << items[i].name << '=' << toInlineText(values[i]);
        std::cout << std::endl;
    }

    void redraw(std::size_t tick, const std::vector<Value>& values)
    {
        std::size_t width = terminalWidth();
        // Moves the cursor up to the first line of the last drawing: three items and the tick line
        // make 4 lines. The first drawing has nothing above it to overwrite, so it skips this.
        if (drawn)
            std::cout << "\x1b[" << (items.size() + 1) << 'F';
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The padding puts all values in one column, two blanks after the longest name. On a
            // width of 80, a line of 95 characters is cut to 79 and a "~".
            std::string line = items[i].name + std::string(nameWidth - items[i].name.size() + 2, ' ') +
                               toInlineText(values[i]);
            // Every line must stay one screen line, or the redraw drifts.
            if (line.size() > width)
                line = line.substr(0, width - 1) + "~";
            // The old line is erased first, or the tail of a longer earlier value would remain
            // visible.
            std::cout << "\x1b[2K" << line << '\n';
        }
        std::cout << "\x1b[2K" << "tick " << tick;
        if (count)
            std::cout << " of " << *count;
        else
            std::cout << "  (Ctrl-C to stop)";
        std::cout << std::endl;
        drawn = true;
    }

    // Held by reference, so the vector must outlive the view. The lengths that readBatch fills in
    // through addEntries are visible here too.
    const std::vector<DataRefItem>& items;
    bool json;
    bool terminal;
    std::optional<std::size_t> count;
    bool drawn = false;
    std::size_t nameWidth = 0;
};

// For an unknown dataref the catalogue's hint comes first; the general hint for the error code is
// used when the catalogue has nothing to say, and for the other codes.
Failure refusalOf(const ProtocolException& e, const std::string& name)
{
    std::string close = e.getErrorCode() == ProtocolException::UNKNOWN_DATAREF ? unknownToSimulator(name) : "";
    return Failure(EXIT_REFUSED, std::string("refused by the simulator: ") + e.what() + ": " + name,
                   close.empty() ? refusalHint(e.getErrorCode()) : close, protocolErrorName(e.getErrorCode()));
}

// The plugin names a refused batch entry by its position only for an
// unknown dataref; put its name to it. For other refusals (a wrong type,
// say) the entries are asked one by one until one is refused too.
[[noreturn]] void rethrowNamingEntry(XPlane& x, const ProtocolException& e, const std::vector<DataRefItem>& items)
{
    // The position can index items directly, because addEntries adds the entries in that order.
    // The range is checked before use, as the number comes from the reply.
    long p = e.getParameter();
    if (e.hasParameter() && p >= 0 && static_cast<std::size_t>(p) < items.size())
        throw refusalOf(e, items[p].name);
    for (const DataRefItem& item : items) {
        try {
            readSingle(x, item);
        } catch (const ProtocolException& single) {
            throw refusalOf(single, item.name);
        }
    }
    // No single read was refused, so the batch's own exception goes on unnamed. This needs a
    // caller that is inside its handler, as both callers are.
    throw;
}

// Adds every item to the batch; gives their entries' IDs.
std::vector<std::size_t> addEntries(XPlane& x, const Common& common, MultiBuffer& batch, std::vector<DataRefItem>& items)
{
    // The IDs run parallel to items: ids[i] belongs to items[i]. Items are taken by reference
    // because addEntry stores the lengths it learns in them.
    std::vector<std::size_t> ids;
    for (DataRefItem& s : items) {
        try {
            ids.push_back(firstExchange(x, common.endpoint, [&] { return addEntry(x, batch, s); }));
        } catch (const ProtocolException& e) {
            // Only an array without a length asks the simulator here.
            throw refusalOf(e, s.name);
        }
    }
    return ids;
}

// Fractions of a second are kept as far as the clock's ticks allow, so 2.5 means two and a half
// seconds from now.
std::chrono::steady_clock::time_point after(double seconds)
{
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

int runGet(const Common& common, std::vector<DataRefItem> items)
{
    XPlane x;
    connected(x, common);
    std::vector<Value> values;
    // One item is read directly, which spares a batch and, for an array without a length, the
    // extra read that would learn its size.
    if (items.size() == 1) {
        try {
            values.push_back(firstExchange(x, common.endpoint, [&] { return readSingle(x, items[0]); }));
        } catch (const ProtocolException& e) {
            throw refusalOf(e, items[0].name);
        }
    } else {
        MultiGetter& getter = x.createMultiGetter();
        std::vector<std::size_t> ids = addEntries(x, common, getter, items);
        try {
            firstExchange(x, common.endpoint, [&] { getter.execute(); });
        } catch (const ProtocolException& e) {
            rethrowNamingEntry(x, e, items);
        }
        for (std::size_t i = 0; i < items.size(); ++i)
            values.push_back(readEntry(getter, ids[i], items[i]));
    }
    // Printing starts when all the values are in, so a refused item leaves no partial output.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (common.json)
            printJson(toJson(items[i], values[i]));
        else
            std::cout << toText(values[i]) << '\n';
    }
    std::cout.flush();
    return EXIT_OK;
}

int runSet(const Common& common, const DataRefItem& item, const std::vector<std::string>& values)
{
    // Parsing and the length check come before the connection, so a wrong value fails without
    // contacting the simulator.
    Value v = parseValue(item.type, values);
    requireMatchingLength(item, v);
    XPlane x;
    connected(x, common);
    try {
        firstExchange(x, common.endpoint, [&] { writeSingle(x, item, v); });
    } catch (const ProtocolException& e) {
        throw refusalOf(e, item.name);
    }
    return EXIT_OK;
}

// Hands the values of each tick to onTick until the count, the deadline or an interrupt ends the
// loop; these ends return normally. Refusals, and transport failures without --reconnect, leave as
// exceptions. Failures while connecting or adding entries come before the loop and are not retried
// by it.
void readBatch(const Common& common, std::vector<DataRefItem>& items, const Repeat& repeat,
               const std::function<void(std::size_t, const std::vector<Value>&)>& onTick,
               const std::function<void()>& onReconnect)
{
    XPlane x;
    connected(x, common);
    MultiGetter& getter = x.createMultiGetter();
    std::vector<std::size_t> ids = addEntries(x, common, getter, items);

    catchInterrupts();
    // The deadline is counted from here, after the entries have been added, so setup does not use
    // up --timeout.
    Ticker ticker(repeat.rate);
    if (repeat.timeout)
        ticker.setDeadline(after(*repeat.timeout));
    // The same vector is refilled on each tick, so a callback that wants to keep the values has to
    // copy them.
    std::vector<Value> values(items.size());
    for (std::size_t tick = 1;; ++tick) {
        try {
            // Lives only inside the try block, so it is gone before a handler waits to reconnect
            // and before the ticker waits.
            InRequest inFlight;
            boundByDeadline(x, common, ticker);
            // The first tick registers the batch; the later ones send only its ID.
            if (tick == 1)
                firstExchange(x, common.endpoint, [&] { getter.registerInXPlane(); });
            getter.execute();
        } catch (const ProtocolException& e) {
            rethrowNamingEntry(x, e, items);
        } catch (const IOException&) {
            if (!reconnected(x, common, ticker))
                break;
            onReconnect();
            // Undoes the loop's increment: a failure on tick 5 goes to 4 and back to 5, so lost
            // ticks do not count. A failure on tick 1 repeats the registration too.
            --tick; // this tick again
            continue;
        }
        for (std::size_t i = 0; i < items.size(); ++i)
            values[i] = readEntry(getter, ids[i], items[i]);
        onTick(tick, values);
        // The count is tested first, so the last tick ends at once without waiting out another
        // interval.
        if ((repeat.count && tick >= *repeat.count) || !ticker.wait())
            break;
    }
}

int runWatch(const Common& common, std::vector<DataRefItem> items, const Repeat& repeat)
{
    // The view and readBatch share the same items vector, local to this function, which therefore
    // lives as long as both need it.
    WatchView view(items, common.json, repeat.count);
    readBatch(common, items, repeat,
              [&](std::size_t tick, const std::vector<Value>& values) { view.show(tick, values); });
    return EXIT_OK;
}

int runVersions(const Common& common)
{
    XPlane x;
    connected(x, common);
    int first = 0, second = 0, third = 0;
    // The three numbers are filled in through references, so they are meaningful once the exchange
    // has returned.
    firstExchange(x, common.endpoint, [&] { x.getVersions(first, second, third); });
    if (common.json)
        printJson({{"versions", {first, second, third}}});
    else
        std::cout << first << ' ' << second << ' ' << third << std::endl;
    return EXIT_OK;
}

int runMessage(const Common& common, const std::string& text, float duration)
{
    XPlane x;
    connected(x, common);
    // The text and the duration are passed on as given; a refusal leaves as the library's
    // exception, there being no dataref to name.
    firstExchange(x, common.endpoint, [&] { x.showMessage(text.c_str(), duration); });
    return EXIT_OK;
}

int runReloadPlugins(const Common& common)
{
    XPlane x;
    connected(x, common);
    firstExchange(x, common.endpoint, [&] { x.reloadPlugins(); });
    return EXIT_OK;
}

int runSaveSituation(const Common& common, const std::string& path)
{
    XPlane x;
    connected(x, common);
    // The path goes on unchanged: a relative one is not resolved against the tool's directory
    // here.
    firstExchange(x, common.endpoint, [&] { x.saveSituation(path.c_str()); });
    return EXIT_OK;
}

int runHotkeys(const Common& common, const std::vector<unsigned short>& codes, const Repeat& repeat)
{
    XPlane x;
    connected(x, common);
    Ticker ticker(repeat.rate);
    if (repeat.timeout)
        ticker.setDeadline(after(*repeat.timeout));
    // The deadline is already set, so it bounds the registration as well.
    boundByDeadline(x, common, ticker);
    firstExchange(x, common.endpoint, [&] { x.registerHotkeys(codes.data(), codes.size()); });
    catchInterrupts();
    // Goes to stderr, which leaves stdout to the presses alone.
    if (!common.json)
        std::cerr << "waiting for hotkeys " << "(Ctrl-C to stop)" << std::endl;
    std::vector<unsigned char> states(codes.size());
    std::size_t presses = 0;
    bool done = false;
    while (!done) {
        try {
            InRequest inFlight;
            boundByDeadline(x, common, ticker);
            x.queryHotkeys(states.data(), states.size());
        } catch (const IOException&) {
            // Hotkeys are no batch: they are registered again by hand.
            if (!reconnected(x, common, ticker, [&] { x.registerHotkeys(codes.data(), codes.size()); }))
                break;
            // Asks again at once, without waiting for the ticker, as this round brought no states.
            continue;
        }
        // states[i] belongs to codes[i]. The scan ends as soon as the count is reached: with a
        // count of 2 and three keys pressed in one query, the third is not reported.
        for (std::size_t i = 0; i < codes.size() && !done; ++i) {
            if (!states[i])
                continue;
            if (common.json)
                printJson({{"code", codes[i]}, {"state", states[i]}});
            else
                std::cout << "hotkey " << codes[i] << " pressed" << std::endl;
            // Presses are counted across queries, and only when a count was given; without one,
            // done stays false here.
            done = repeat.count && ++presses >= *repeat.count;
        }
        // When the count is reached the wait is skipped, since the right side is not evaluated.
        done = done || !ticker.wait();
    }
    // Stopped while reconnecting: nothing is registered to take back.
    if (x.isConnected() && !x.hasFailed())
        x.unregisterHotkeys();
    return EXIT_OK;
}

} // namespace cli
} // namespace tarvo
