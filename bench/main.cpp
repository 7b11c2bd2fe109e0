// Round trips of the library against a plain socket client that exchanges
// the very same bytes with the same canned server, interleaved, over TCP and
// the local channel (a named pipe on Windows); with heap allocations and
// socket calls per request where the system lets them be counted.

#include "Bytes.h"
#include "CannedServer.h"
#include "Counters.h"
#include "RawClient.h"
#include "Report.h"

#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>
#include <tarvo/tarvo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// ---- the bytes of each exchange ---------------------------------------------------

struct Entry {
    std::string name;
    // One of the protocol's type codes, written to the wire as it is; it also decides how many
    // bytes a value takes.
    std::uint8_t type;
    std::int32_t length; // arrays only
};

// Registration replies hand out this id and the execute requests built here carry it, so both
// sides must use the one constant. Sharing it between batches works because a case sets its own
// rules before it registers.
const std::int32_t registrationID = 7;

// Even entries are ints and odd ones floats, so a batch mixes both types. The index is padded to
// four digits, which keeps the names equally long up to 10000 entries.
std::vector<Entry> scalars(std::size_t n)
{
    std::vector<Entry> entries;
    char name[48];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "sim/bench/value%04zu", i);
        entries.push_back({name, i % 2 == 0 ? tarvo::TYPE_INT : tarvo::TYPE_FLOAT, 0});
    }
    return entries;
}

// Also gives 4 for the scalar types, but the callers here ask only for arrays.
std::size_t elementBytes(std::uint8_t type) { return type == tarvo::TYPE_BYTE_ARRAY ? 1 : 4; }
// Relies on the order of the type codes: whatever is numbered from TYPE_FLOAT_ARRAY up is treated
// as an array.
bool isArray(std::uint8_t type) { return type >= tarvo::TYPE_FLOAT_ARRAY; }

// Arrays add their length and a zero, the same 0 that addEntries passes as the last argument of
// addFloatArray. Returns the builder it was given, so that setSpec can append the value directly.
Builder& entrySpec(Builder& b, const Entry& e)
{
    b.text(e.name).u8(e.type);
    if (isArray(e.type))
        b.i32(e.length).i32(0);
    return b;
}

// One layout serves three requests: both registrations and the unregistered get differ only in the
// command byte before the count and the entries.
Bytes spec(std::uint8_t command, const std::vector<Entry>& entries)
{
    Builder b;
    b.u8(command).i32(static_cast<std::int32_t>(entries.size()));
    for (const Entry& e : entries)
        entrySpec(b, e);
    return b;
}

// Distinct non-zero bytes, so that a value read into the wrong place shows.
Bytes pattern(std::size_t n, std::size_t seed)
{
    Bytes b(n);
    // The values run from 1 to 251 and then start again. Callers pass the entry's index as seed,
    // so entry 3 holds 4, 5, 6, 7 and its neighbour 5, 6, 7, 8.
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(1 + (seed + i) % 251);
    return b;
}

// A getter's values in read form, after the result byte.
Bytes readForm(const std::vector<Entry>& entries)
{
    // Arrays carry their length before their data, scalars are four bare bytes. Ten scalars make 1
    // + 10 * 4 = 41 bytes, and that size is also how much the raw client waits for.
    Builder b;
    b.u8(tarvo::RESULT_OK);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (isArray(e.type))
            b.i32(e.length).raw(pattern(static_cast<std::size_t>(e.length) * elementBytes(e.type), i));
        else
            b.raw(pattern(4, i));
    }
    return b;
}

// A setter's values in write form.
Bytes writeForm(const std::vector<Entry>& entries)
{
    // No lengths here, unlike readForm: the registration has already given them. Value i uses seed
    // i, as in setSpec, so both setters of a case carry equal values.
    Builder b;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        b.raw(pattern(isArray(e.type) ? static_cast<std::size_t>(e.length) * elementBytes(e.type) : 4, i));
    }
    return b;
}

// An unregistered setter's request: each value right after its entry.
Bytes setSpec(const std::vector<Entry>& entries)
{
    Builder b;
    b.u8(tarvo::COMMAND_SET_MULTI).i32(static_cast<std::int32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        entrySpec(b, e).raw(pattern(isArray(e.type) ? static_cast<std::size_t>(e.length) * elementBytes(e.type) : 4, i));
    }
    return b;
}

// A get of 1000 floats into the caller's buffer, and its reply.
Bytes arrayRequest()
{
    return Builder().u8(tarvo::COMMAND_GET_SINGLE).text("sim/bench/array").u8(tarvo::TYPE_FLOAT_ARRAY).i32(1000).i32(0);
}
// 1 result byte, 4 of length and 4000 of data: the 4005 bytes that the raw variants ask for.
// Change the two together.
Bytes arrayReply() { return Builder().u8(tarvo::RESULT_OK).i32(1000).raw(pattern(4000, 0)); }

Bytes ok() { return Builder().u8(tarvo::RESULT_OK); }
// Five bytes, the reply to a registration.
Bytes okWithID() { return Builder().u8(tarvo::RESULT_OK).i32(registrationID); }

// Adds in the order of entries, so index i in the batch is entries[i]; fillValues and
// holdsReadForm address the values by that index.
void addEntries(tarvo::MultiBuffer& batch, const std::vector<Entry>& entries)
{
    for (const Entry& e : entries) {
        switch (e.type) {
        case tarvo::TYPE_INT: batch.addInt(e.name); break;
        case tarvo::TYPE_FLOAT: batch.addFloat(e.name); break;
        case tarvo::TYPE_FLOAT_ARRAY: batch.addFloatArray(e.name, static_cast<std::size_t>(e.length), 0); break;
        // A new entry type must be handled here and also in fillValues and holdsReadForm, which
        // treat what is neither int nor float as a float array or a float.
        default: throw std::logic_error("entry type not used here");
        }
    }
}

// Fills a setter's value buffer with what writeForm sends.
void fillValues(tarvo::MultiBuffer& batch, const std::vector<Entry>& entries)
{
    Bytes values = writeForm(entries);
    // Comes after the last add and before the first set, so addEntries must already have run. An
    // unregistered setter therefore needs no finalize of its own.
    batch.finalize();
    std::size_t at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.type == tarvo::TYPE_FLOAT_ARRAY) {
            std::size_t n = static_cast<std::size_t>(e.length);
            std::vector<float> f(n);
            std::memcpy(f.data(), values.data() + at, n * 4);
            batch.setFloatArray(i, f.data(), n, 0);
            at += n * 4;
        } else {
            int v;
            float f;
            // The same four bytes are copied into both variables and the type picks one. Copying
            // bits instead of converting numbers makes the value go out as the very bytes of
            // writeForm.
            std::memcpy(&v, values.data() + at, 4);
            std::memcpy(&f, values.data() + at, 4);
            if (e.type == tarvo::TYPE_INT)
                batch.setInt(i, v);
            else
                batch.setFloat(i, f);
            at += 4;
        }
    }
}

// Whether a getter holds what readForm sent.
bool holdsReadForm(const tarvo::MultiBuffer& batch, const std::vector<Entry>& entries)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // Must use the same seed and size as readForm, or correct values would be reported as
        // wrong.
        Bytes expected = pattern(isArray(e.type) ? static_cast<std::size_t>(e.length) * elementBytes(e.type) : 4, i);
        // Points at v, f or the batch's own array, so the two locals are declared outside the
        // switch and still exist at the comparison.
        const void* held = nullptr;
        int v = 0;
        float f = 0;
        switch (e.type) {
        case tarvo::TYPE_INT: v = batch.getInt(i); held = &v; break;
        case tarvo::TYPE_FLOAT: f = batch.getFloat(i); held = &f; break;
        default: held = batch.getFloatArray(i, 0); break;
        }
        // Compares bytes, not numbers, so a float has to match bit for bit.
        if (std::memcmp(held, expected.data(), expected.size()) != 0)
            return false;
    }
    return true;
}

// Used inside timed calls, so the message stays a plain pointer and a string is built only on
// failure; a passing check adds no heap allocation to the counts.
void expect(bool condition, const char* what)
{
    if (!condition)
        throw std::runtime_error(std::string("wrong value: ") + what);
}

// ---- measuring ----------------------------------------------------------------------

struct Variant {
    std::string label;
    // One timed operation. It runs many times, so whatever it captures must stay valid until
    // measure returns.
    std::function<void()> run;
    // How many requests one run sends; the counts are divided by it, the times are not.
    std::size_t requests = 1;
    // Index into the same list of variants. 0 compares with the raw client; the limited, batch and
    // flat variants use 1, the library or object variant beside them.
    std::size_t against = 0;
};

struct Options {
    // The total over all repetitions for a case of weight 1; measure divides it by both the weight
    // and the repetitions.
    std::size_t iterations = 40000;
    std::size_t repetitions = 9;
    // Differs from run to run unless --seed is given. The JSON records it, so that the order of
    // calls can be repeated.
    unsigned seed = std::random_device{}();
    std::size_t warmup = 200;
    // No default: the committed figures are a merge of several processes
    // (scripts/bench), which one bare run must not overwrite.
    std::string json;
    std::string plotData;
    std::string markdown;
    bool flat = true;
    // Empty selects every case.
    std::string only; // run just the cases whose name holds this
    int clientCPU = -1;
    int serverCPU = -1;
};

// The connections of one transport, all open for the whole run and all to the same server. The
// cases capture references to them, so it must outlive the measuring.
struct Transport {
    std::string name;
    RawClient raw;
    tarvo::XPlane xplane;
    // A second connection, for a variant that must not follow one on xplane.
    tarvo::XPlane other;
    // A third, with a time limit that never runs out: what the limit costs.
    tarvo::XPlane limited;
};

// Sets up each case, measures it and collects the results in the order they ran. Options and
// server are held by reference and must outlive it.
class Bench {
public:
    Bench(const Options& o, CannedServer& s) : options(o), server(s), random(o.seed) {}

    void runAll(Transport& t)
    {
        scalarCases(t);
        // n serves as the entry count and as the batch size on the plot. A weight of 2 halves the
        // iterations of the largest batch.
        for (std::size_t n : {1, 10, 100, 1000})
            batchCases(t, "getter of " + std::to_string(n) + (n == 1 ? " scalar" : " scalars"), scalars(n), n, n >= 1000 ? 2 : 1);
        // The 0 for plotAs keeps this case out of the plot data, where a batch size would mean
        // nothing.
        batchCases(t, "getter of a 1000-float array", {{"sim/bench/array", tarvo::TYPE_FLOAT_ARRAY, 1000}}, 0, 2);
        setterCase(t, "1000 scalars", scalars(1000), 2);
        // 100 KB of values: more than one write buffer holds.
        setterCase(t, "100 KB", {{"sim/bench/block", tarvo::TYPE_FLOAT_ARRAY, 25600}}, 4);
        for (std::size_t n : {1, 10, 100, 1000})
            singlesCase(t, n);
    }

    void flatCases(Transport& t, int connection);

    const std::vector<CaseResult>& results() const { return all; }

private:
    // False when the case is not selected.
    bool measure(const std::string& name, Transport& t, std::vector<Variant> variants, std::size_t weight,
                 const std::string& series = "", std::size_t batch = 0);
    void scalarCases(Transport& t);
    void batchCases(Transport& t, const std::string& what, const std::vector<Entry>& entries, std::size_t plotAs,
                    std::size_t weight);
    void setterCase(Transport& t, const std::string& what, const std::vector<Entry>& entries, std::size_t weight);
    void singlesCase(Transport& t, std::size_t n);

    const Options& options;
    CannedServer& server;
    // Seeded once and shared by all cases, so the shuffles of a case depend on the cases measured
    // before it: --only with the same seed can give another order.
    std::mt19937 random;
    std::vector<CaseResult> all;
};

// Warms up, then times all variants interleaved and stores one result. The variants must be in the
// order that their against indices assume, with the raw client first.
bool Bench::measure(const std::string& name, Transport& t, std::vector<Variant> variants, std::size_t weight,
                    const std::string& series, std::size_t batch)
{
    // A substring match on the full name. Callers have already set their rules and registered
    // their batches by now; only the measuring is skipped, and they must not check values that
    // were never fetched.
    if (!options.only.empty() && name.find(options.only) == std::string::npos)
        return false;
    std::size_t repetitions = std::max<std::size_t>(1, options.repetitions);
    // With the defaults, a case of weight 2 gets 40000 / 2 / 9 = 2222 iterations per repetition
    // and 1000 single gets 40000 / 1000 / 9 = 4. The floor of 1 keeps small --iterations values
    // from giving no samples.
    std::size_t iterations = std::max<std::size_t>(1, options.iterations / weight / repetitions);
    std::size_t warmup = std::max<std::size_t>(1, options.warmup / weight);
    CaseResult result{name, t.name, series, batch, {}};
    for (const Variant& v : variants) {
        VariantResult r;
        r.label = v.label;
        r.requests = v.requests;
        r.against = v.against;
        // Room for every sample up front, so that the vector does not grow and move its data
        // between timed calls.
        r.micros.reserve(iterations * repetitions);
        result.variants.push_back(std::move(r));
    }
    // Neither timed nor counted; it only gets first-use costs out of the way for every variant.
    for (std::size_t i = 0; i < warmup; ++i)
        for (Variant& v : variants)
            v.run();
    // Call by call in a fresh random order, so that neither a busy moment
    // of the machine nor the order (an exchange right after one on the same
    // connection finds its server thread awake and is faster) favours any
    // variant; each repetition gives one ratio per variant.
    const std::size_t count = variants.size();
    std::vector<std::size_t> order(count);
    for (std::size_t which = 0; which < count; ++which)
        order[which] = which;
    std::vector<std::vector<double>> samples(count);
    for (std::size_t rep = 0; rep < repetitions; ++rep) {
        // clear keeps the capacity, so only the first repetition has to grow these vectors.
        for (auto& s : samples)
            s.clear();
        for (std::size_t i = 0; i < iterations; ++i) {
            std::shuffle(order.begin(), order.end(), random);
            for (std::size_t which : order) {
                // The counters are read outside the two clock readings, so their cost is not
                // timed. The samples are stored after the second reading of the counters, so the
                // harness's own allocations are not charged to the variant.
                Tally before = tally();
                Clock::time_point start = Clock::now();
                variants[which].run();
                Clock::time_point end = Clock::now();
                Tally after = tally();
                double micros = std::chrono::duration<double, std::micro>(end - start).count();
                // Kept twice: here for this repetition's ratio, and in micros for the median and
                // p99 over the whole run.
                samples[which].push_back(micros);
                VariantResult& r = result.variants[which];
                r.micros.push_back(micros);
                r.total += after - before;
            }
        }
        // samples and result.variants share their indices, which addRepetition depends on.
        addRepetition(result, samples);
    }
    summarize(result);
    all.push_back(std::move(result));
    return true;
}

void Bench::scalarCases(Transport& t)
{
    tarvo::XPlane& x = t.xplane;
    {
        // Built once and captured by value, so the raw variant times the exchange alone and not
        // the building of its request.
        Bytes request = Builder().u8(tarvo::COMMAND_GET_SINGLE).text("sim/bench/int").u8(tarvo::TYPE_INT);
        server.setRules({{request, Builder().u8(tarvo::RESULT_OK).i32(0x12345678)}});
        tarvo::XPlane& limited = t.limited;
        // The raw client waits for 5 bytes, the result byte and the int. The closing 1, 1 of
        // "limited" means one request, compared with the library instead of raw, so its ratio is
        // the price of the time limit.
        measure("getInt", t,
                {{"raw", [&t, request] { t.raw.exchange(request, 5); }},
                 {"library", [&x] { expect(x.getInt("sim/bench/int") == 0x12345678, "getInt"); }},
                 {"limited", [&limited] { expect(limited.getInt("sim/bench/int") == 0x12345678, "getInt"); }, 1,
                  1}},
                1);
    }
    {
        Bytes request =
            Builder().u8(tarvo::COMMAND_SET_SINGLE).text("sim/bench/float").u8(tarvo::TYPE_FLOAT).f32(1.5f);
        server.setRules({{request, ok()}});
        tarvo::XPlane& limited = t.limited;
        // A set is answered by the result byte alone, hence a reply length of 1.
        measure("setFloat", t,
                {{"raw", [&t, request] { t.raw.exchange(request, 1); }},
                 {"library", [&x] { x.setFloat("sim/bench/float", 1.5f); }},
                 {"limited", [&limited] { limited.setFloat("sim/bench/float", 1.5f); }, 1, 1}},
                1);
    }
    {
        Bytes request = arrayRequest();
        server.setRules({{request, arrayReply()}});
        // Allocated once and shared with the closure, so the buffer outlives every call and does
        // not show up in the allocations per request.
        auto dest = std::make_shared<std::vector<float>>(1000);
        measure("getFloatArray of 1000 into a buffer", t,
                {{"raw", [&t, request] { t.raw.exchange(request, 4005); }},
                 {"library",
                  [&x, dest] { expect(x.getFloatArray("sim/bench/array", dest->data(), 1000, 0) == 1000, "count"); }}},
                2);
    }
}

void Bench::batchCases(Transport& t, const std::string& what, const std::vector<Entry>& entries, std::size_t plotAs,
                       std::size_t weight)
{
    // One reply serves both getters, since a registered and an unregistered get of the same
    // entries return the same values.
    Bytes values = readForm(entries);
    Bytes execute = Builder().u8(tarvo::COMMAND_EXECUTE_GET_MULTI).i32(registrationID);
    Bytes unregistered = spec(tarvo::COMMAND_GET_MULTI, entries);
    // Has to be in place before registerInXPlane below, which already makes a round trip to the
    // server.
    server.setRules({{spec(tarvo::COMMAND_REGISTER_GET_MULTI, entries), okWithID()},
                     {execute, values},
                     {unregistered, values}});

    tarvo::MultiGetter& registered = t.xplane.createMultiGetter();
    addEntries(registered, entries);
    registered.registerInXPlane();
    tarvo::MultiGetter& plain = t.xplane.createMultiGetter();
    addEntries(plain, entries);
    // Takes the place of registering: this getter sends its whole specification with each execute.
    plain.finalize();

    std::size_t replyLength = values.size();
    // An empty series makes writePlotData skip the case.
    std::string series = plotAs != 0 ? "registered" : "";
    // The values are checked once, after the measuring, so that the check costs the library
    // variant nothing. It is done only if the case ran, because otherwise the getter has received
    // no values.
    if (measure("registered " + what, t,
                {{"raw", [&t, execute, replyLength] { t.raw.exchange(execute, replyLength); }},
                 {"library", [&registered] { registered.execute(); }}},
                weight, series, plotAs))
        expect(holdsReadForm(registered, entries), "registered batch values");
    if (measure("unregistered " + what, t,
                {{"raw", [&t, unregistered, replyLength] { t.raw.exchange(unregistered, replyLength); }},
                 {"library", [&plain] { plain.execute(); }}},
                weight, plotAs != 0 ? "unregistered" : "", plotAs))
        expect(holdsReadForm(plain, entries), "unregistered batch values");
}

void Bench::setterCase(Transport& t, const std::string& what, const std::vector<Entry>& entries, std::size_t weight)
{
    // The id and then the values: 25600 floats make 102400 bytes after the 5 of command and id.
    // The raw client sends it in one piece.
    Bytes execute = Builder().u8(tarvo::COMMAND_EXECUTE_SET_MULTI).i32(registrationID).raw(writeForm(entries));
    Bytes unregistered = setSpec(entries);
    server.setRules(
        {{spec(tarvo::COMMAND_REGISTER_SET_MULTI, entries), okWithID()}, {execute, ok()}, {unregistered, ok()}});
    tarvo::MultiSetter& setter = t.xplane.createMultiSetter();
    addEntries(setter, entries);
    // The values are set once and stay the same, so every execute sends exactly the bytes of the
    // raw request.
    fillValues(setter, entries);
    setter.registerInXPlane();
    measure("registered setter of " + what, t,
            {{"raw", [&t, execute] { t.raw.exchange(execute, 1); }}, {"library", [&setter] { setter.execute(); }}},
            weight);
    // A second setter, because the first one is registered and would send the short execute
    // request.
    tarvo::MultiSetter& plain = t.xplane.createMultiSetter();
    addEntries(plain, entries);
    fillValues(plain, entries);
    measure("unregistered setter of " + what, t,
            {{"raw", [&t, unregistered] { t.raw.exchange(unregistered, 1); }},
             {"library", [&plain] { plain.execute(); }}},
            weight);
}

void Bench::singlesCase(Transport& t, std::size_t n)
{
    std::vector<Entry> entries = scalars(n);
    std::vector<Rule> rules;
    // Shared rather than captured by value: copying the closure then does not copy up to 1000
    // requests.
    auto requests = std::make_shared<std::vector<Bytes>>();
    for (std::size_t i = 0; i < n; ++i) {
        Bytes request = Builder().u8(tarvo::COMMAND_GET_SINGLE).text(entries[i].name).u8(entries[i].type);
        // Entry i gets the same four bytes as in readForm, so the single gets and the batch carry
        // the same values.
        rules.push_back({request, Builder().u8(tarvo::RESULT_OK).raw(pattern(4, i))});
        requests->push_back(request);
    }
    Bytes execute = Builder().u8(tarvo::COMMAND_EXECUTE_GET_MULTI).i32(registrationID);
    rules.push_back({spec(tarvo::COMMAND_REGISTER_GET_MULTI, entries), okWithID()});
    rules.push_back({execute, readForm(entries)});
    server.setRules(rules);

    tarvo::MultiGetter& batch = t.other.createMultiGetter();
    addEntries(batch, entries);
    batch.registerInXPlane();

    // The closure keeps its own list of names alive, and the timed loop does not build any.
    auto names = std::make_shared<std::vector<Entry>>(entries);
    tarvo::XPlane& x = t.xplane;
    // One operation is n round trips for raw and library but a single one for the batch, so the
    // times compare n gets with one batch while the counts stay per request. Passing n as the
    // weight keeps the total number of single gets about equal for every n.
    measure(std::to_string(n) + (n == 1 ? " single get" : " single gets"), t,
            {{"raw",
              [&t, requests] {
                  for (const Bytes& r : *requests)
                      t.raw.exchange(r, 5);
              },
              n},
             {"library",
              [&x, names] {
                  for (const Entry& e : *names) {
                      if (e.type == tarvo::TYPE_INT)
                          x.getInt(e.name.c_str());
                      else
                          x.getFloat(e.name.c_str());
                  }
              },
              n},
             {"batch", [&batch] { batch.execute(); }, 1, 1}},
            n, "single", n);
}

// Times each flat call against the same call on the C++ object. Both use TCP, and "flat" is
// compared with variant 1, so its ratio shows what the flat layer adds.
void Bench::flatCases(Transport& t, int connection)
{
    tarvo::XPlane& x = t.xplane;
    {
        Bytes request = Builder().u8(tarvo::COMMAND_GET_SINGLE).text("sim/bench/int").u8(tarvo::TYPE_INT);
        server.setRules({{request, Builder().u8(tarvo::RESULT_OK).i32(0x12345678)}});
        measure("flat tarvo_get_int", t,
                {{"raw", [&t, request] { t.raw.exchange(request, 5); }},
                 {"object", [&x] { expect(x.getInt("sim/bench/int") == 0x12345678, "getInt"); }},
                 {"flat",
                  [connection] {
                      int value = 0;
                      // The flat calls report failure by their return value, so the status is
                      // checked together with the value.
                      expect(tarvo_get_int(&value, connection, "sim/bench/int") == 0 && value == 0x12345678,
                             "tarvo_get_int");
                  },
                  1, 1}},
                1);
    }
    {
        Bytes request =
            Builder().u8(tarvo::COMMAND_SET_SINGLE).text("sim/bench/float").u8(tarvo::TYPE_FLOAT).f32(1.5f);
        server.setRules({{request, ok()}});
        measure("flat tarvo_set_float", t,
                {{"raw", [&t, request] { t.raw.exchange(request, 1); }},
                 {"object", [&x] { x.setFloat("sim/bench/float", 1.5f); }},
                 {"flat",
                  [connection] { expect(tarvo_set_float(connection, "sim/bench/float", 1.5f) == 0, "tarvo_set_float"); },
                  1, 1}},
                1);
    }
    {
        Bytes request = arrayRequest();
        server.setRules({{request, arrayReply()}});
        auto dest = std::make_shared<std::vector<float>>(1000);
        measure("flat tarvo_get_float_array of 1000", t,
                {{"raw", [&t, request] { t.raw.exchange(request, 4005); }},
                 {"object",
                  [&x, dest] { expect(x.getFloatArray("sim/bench/array", dest->data(), 1000, 0) == 1000, "count"); }},
                 {"flat",
                  [connection, dest] {
                      // This call returns the number of elements on success, not 0 as the scalar
                      // calls do.
                      expect(tarvo_get_float_array(dest->data(), 1000, 0, connection, "sim/bench/array") == 1000,
                             "tarvo_get_float_array");
                  },
                  1, 1}},
                2);
    }
    {
        std::vector<Entry> entries = scalars(10);
        Bytes execute = Builder().u8(tarvo::COMMAND_EXECUTE_GET_MULTI).i32(registrationID);
        Bytes values = readForm(entries);
        // The object and the flat getter both register with the same bytes and receive the same
        // id, so one pair of rules serves both.
        server.setRules({{spec(tarvo::COMMAND_REGISTER_GET_MULTI, entries), okWithID()}, {execute, values}});
        tarvo::MultiGetter& object = x.createMultiGetter();
        addEntries(object, entries);
        object.registerInXPlane();
        int flat = tarvo_multi_create_getter(connection);
        // Same entries in the same order as addEntries, or the registration would differ from the
        // request in the rules.
        for (const Entry& e : entries) {
            if (e.type == tarvo::TYPE_INT)
                tarvo_multi_add_int(flat, e.name.c_str());
            else
                tarvo_multi_add_float(flat, e.name.c_str());
        }
        // Without an exception from the flat calls, a failed setup has to be turned into one here,
        // before anything is timed.
        if (flat < 0 || tarvo_multi_register(flat) != 0)
            throw std::runtime_error("flat registration failed");
        std::size_t replyLength = values.size();
        measure("flat tarvo_multi_execute of 10", t,
                {{"raw", [&t, execute, replyLength] { t.raw.exchange(execute, replyLength); }},
                 {"object", [&object] { object.execute(); }},
                 {"flat", [flat] { expect(tarvo_multi_execute(flat) == 0, "tarvo_multi_execute"); }, 1, 1}},
                1);
    }
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // Call it once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error("missing value after " + a);
            return argv[++i];
        };
        // std::stoul throws when there is no number to read, which ends the program through the
        // handler in main.
        if (a == "--iterations")
            o.iterations = std::stoul(value());
        else if (a == "--repetitions")
            o.repetitions = std::stoul(value());
        else if (a == "--seed")
            o.seed = static_cast<unsigned>(std::stoul(value()));
        else if (a == "--warmup")
            o.warmup = std::stoul(value());
        else if (a == "--json")
            o.json = value();
        else if (a == "--plot-data")
            o.plotData = value();
        else if (a == "--markdown")
            o.markdown = value();
        else if (a == "--no-flat")
            o.flat = false;
        else if (a == "--only")
            o.only = value();
        else if (a == "--pin") {
            // "2,3" puts the client on CPU 2 and the server on CPU 3.
            std::string v = value();
            std::size_t comma = v.find(',');
            if (comma == std::string::npos)
                throw std::runtime_error("--pin wants CLIENT,SERVER cpu numbers");
            o.clientCPU = std::stoi(v.substr(0, comma));
            o.serverCPU = std::stoi(v.substr(comma + 1));
        }
        else
            throw std::runtime_error("usage: tarvo-bench [--iterations N] [--repetitions N] [--seed N] [--warmup N] [--json PATH] "
                                     "[--plot-data PATH] [--markdown PATH] [--no-flat] [--only TEXT] [--pin CLIENT,SERVER]");
    }
    return o;
}

int run(int argc, char** argv)
{
    Options options = parse(argc, argv);
    CannedServer server(options.serverCPU); // forked before anything else runs
    Networking networking;
    // After the server's start, so that the server process does not inherit the client's pinning.
    pinTo(options.clientCPU);
    countTransportCalls();
    if (allocationsCounted) {
        // The counts are only worth reporting if they see inside the library.
        tarvo::XPlane probe;
        // Creating a getter must allocate inside the library. If the counter does not move, the
        // run stops here instead of reporting zeros that look like a good result.
        Tally before = tally();
        probe.createMultiGetter();
        if ((tally() - before).allocations == 0)
            throw std::runtime_error("allocations made inside the library are not counted");
    }
    Bench bench(options, server);

    // The braces follow the order of Transport's members; the three library objects start out
    // unconnected and are connected below.
    Transport tcp{"tcp", RawClient::tcp(server.port()), {}, {}, {}};
    tcp.xplane.connectTCP("127.0.0.1", server.port());
    tcp.other.connectTCP("127.0.0.1", server.port());
    // Set before connecting. Ten seconds is far longer than an exchange takes, so the limit is in
    // force but does not run out.
    tcp.limited.setTimeout(std::chrono::seconds(10));
    tcp.limited.connectTCP("127.0.0.1", server.port());
    Transport local{"local", RawClient::local(server.channel()), {}, {}, {}};
    local.xplane.connectLocal(server.channel());
    local.other.connectLocal(server.channel());
    local.limited.setTimeout(std::chrono::seconds(10));
    local.limited.connectLocal(server.channel());

    bench.runAll(tcp);
    bench.runAll(local);
    if (options.flat) {
        // The flat interface reaches the fixed local channel only, so it is
        // measured over TCP.
        int connection = tarvo_connect_tcp_port("127.0.0.1", server.port());
        if (connection < 0)
            throw std::runtime_error("flat connect failed");
        // After both runAll calls, so the flat cases follow all others in the table and in the
        // files.
        bench.flatCases(tcp, connection);
        tarvo_destroy(connection);
    }

    // Nothing is written until all measuring is done, so an exception in a case leaves no output
    // at all.
    printTable(bench.results());
    // The braces fill RunInfo by position and most of the fields are numbers, so a change to the
    // order in Report.h could swap figures without an error.
    if (!options.json.empty())
        writeJson(bench.results(),
                  {options.iterations, options.warmup, options.clientCPU, options.serverCPU, options.repetitions,
                   options.seed},
                  options.json);
    if (!options.plotData.empty())
        writePlotData(bench.results(), options.plotData);
    if (!options.markdown.empty())
        writeMarkdown(bench.results(), options.markdown);
    return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv)
{
#ifdef _WIN32
    // Checked before the options are parsed, since the server's arguments are not among those that
    // parse knows.
    if (argc > 1 && std::strcmp(argv[1], bench::cannedServerArgument) == 0)
        return bench::runCannedServer(argc, argv);
#endif
    try {
        return bench::run(argc, argv);
    } catch (const std::exception& e) {
        // Wrong values, bad options and failed connections all end here as one line on stderr and
        // exit status 1.
        std::fprintf(stderr, "tarvo-bench: %s\n", e.what());
        return 1;
    }
}
