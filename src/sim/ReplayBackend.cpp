/*
 * Puts a recording in front of another backend under one range of handles: the replayed datarefs
 * come first, the wrapped backend's follow, shifted by their number. The outermost lock() fixes
 * the moment that now() derives from the clock, and accesses to replayed datarefs nested inside it
 * share that moment. For each element read() tries a write still in force, then the recording,
 * then the wrapped dataref of the same name and type, and last the bytes kept here; write() picks
 * its target to match.
 */
#include "sim/ReplayBackend.h"

#include "sim/DatarefStore.h"

#include <tarvo/Protocol.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tarvo {
namespace sim {

namespace {

using recording::Kind;

unsigned char wireType(Kind kind)
{
    switch (kind) {
    case Kind::Int:
        return TYPE_INT;
    case Kind::Float:
        return TYPE_FLOAT;
    case Kind::Double:
        return TYPE_DOUBLE;
    case Kind::FloatArray:
        return TYPE_FLOAT_ARRAY;
    case Kind::IntArray:
        return TYPE_INT_ARRAY;
    // Text travels as bytes too; recordedBytes() tells the two kinds apart.
    case Kind::ByteArray:
    case Kind::String:
        break;
    }
    return TYPE_BYTE_ARRAY;
}

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

ReplayBackend::ReplayBackend(Backend& backend, recording::Recording recording, ReplayOptions o, Clock c)
    : inner(backend), rec(std::move(recording)), options(o), clock(c ? std::move(c) : Clock(steadySeconds))
{
    // Negated rather than written as speed <= 0, so that a NaN is refused as well.
    if (!(options.speed > 0) || !std::isfinite(options.speed))
        throw std::invalid_argument("the replay speed must be a number above 0");
    if (rec.rows.empty())
        throw std::invalid_argument("the recording holds no rows");
    span = rec.rows.back().time - rec.rows.front().time;
    for (std::size_t i = 0; i < rec.series.size(); ++i) {
        const recording::Series& s = rec.series[i];
        Replayed r;
        r.series = i;
        r.info.type = wireType(s.kind);
        r.info.writable = true;
        bool sized = values::isSized(s.kind);
        // A series can begin past element 0: offset 4 and length 3 need seven elements, 0 to 6.
        r.info.size = sized ? static_cast<std::int32_t>(s.offset + s.length) : 1;
        DatarefHandle own = inner.find(s.name);
        // The types must match because read() and write() hand raw element bytes straight through
        // to the wrapped dataref.
        if (own != noDataref && inner.info(own).type == r.info.type) {
            r.own = own;
            r.ownSize = inner.info(own).size;
            r.info.size = std::max(r.info.size, r.ownSize);
        }
        r.base.assign(static_cast<std::size_t>(r.info.size) * elementSize(r.info.type), 0);
        r.written.assign(r.base.size(), 0);
        r.writtenIn.assign(static_cast<std::size_t>(r.info.size), -1);
        replayed.push_back(std::move(r));
    }
    // Read last, so that the set-up above uses up none of the replay.
    started = clock();
}

// Turns elapsed time into a place in the recording. With a span of 10 s, speed 2 and 13 s gone by,
// at is 26: when looping that is lap 2 at 6 s, else it is held at 10. Row 3 of five in lap 2 gives
// step 13. A span of 0 cannot loop, as it would be divided by.
ReplayBackend::Moment ReplayBackend::now() const
{
    double at = std::max(0.0, (clock() - started) * options.speed);
    long long lap = 0;
    if (options.loop && span > 0) {
        lap = static_cast<long long>(std::floor(at / span));
        at -= static_cast<double>(lap) * span;
    } else {
        at = std::min(at, span);
    }
    double t0 = rec.rows.front().time;
    auto after = std::upper_bound(rec.rows.begin(), rec.rows.end(), t0 + at,
                                  [](double t, const recording::Row& r) { return t < r.time; });
    // The row before the first later one; of rows sharing a time, the last. Since at is not
    // negative, the first row is never later, and the subtraction cannot wrap. The search relies
    // on rows sorted by time.
    std::size_t row = static_cast<std::size_t>(after - rec.rows.begin()) - 1;
    return {at, row, lap * static_cast<long long>(rec.rows.size()) + static_cast<long long>(row)};
}

double ReplayBackend::position() const { return now().at; }

bool ReplayBackend::recorded(const Replayed& r, std::int32_t element) const
{
    const recording::Series& s = rec.series[r.series];
    return element >= static_cast<std::int32_t>(s.offset) &&
           element < static_cast<std::int32_t>(s.offset + s.length);
}

// Only for elements that recorded() accepts: below the series' offset the unsigned k would wrap.
void ReplayBackend::recordedBytes(const Replayed& r, std::int32_t element, const Moment& m, unsigned char* out) const
{
    const recording::Series& s = rec.series[r.series];
    const recording::Row& row = rec.rows[m.row];
    std::size_t k = static_cast<std::size_t>(element) - s.offset;
    if (s.kind == Kind::String) {
        const std::string& text = row.samples[r.series].text;
        // A text shorter than the series is filled up with zeros.
        out[0] = k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
        return;
    }
    double v = row.samples[r.series].numbers[k];
    // Nothing is known of the flight across a gap: the row before it holds.
    if ((s.kind == Kind::Float || s.kind == Kind::Double) && m.row + 1 < rec.rows.size() &&
        !rec.rows[m.row + 1].afterGap) {
        const recording::Row& next = rec.rows[m.row + 1];
        double to = next.samples[r.series].numbers[k];
        double gap = next.time - row.time;
        // Rows may share a time, and an endless value has no line to run on:
        // both hold the row, so that the replay never makes up a NaN.
        if (gap > 0 && std::isfinite(v) && std::isfinite(to)) {
            // f runs from 0 at this row towards 1 at the next: with rows at 10 s and 12 s and the
            // replay at 10.5, f is 0.25, and values 4 and 8 give 5.
            double f = (rec.rows.front().time + m.at - row.time) / gap;
            double rise = to - v;
            // The difference of two finite values can overflow, as from -1e308 to 1e308; the
            // weighted sum stays finite.
            v = std::isfinite(rise) ? v + rise * f : v * (1 - f) + to * f;
        }
    }
    encodeElement(r.info.type, v, out);
}

DatarefHandle ReplayBackend::find(const std::string& name)
{
    // Replayed names are searched first and so hide the wrapped backend's own.
    for (std::size_t i = 0; i < replayed.size(); ++i)
        if (rec.series[replayed[i].series].name == name)
            return static_cast<DatarefHandle>(i);
    // The wrapped backend's handles follow the replayed ones.
    DatarefHandle own = inner.find(name);
    // noDataref must stay unshifted, or callers would not recognise it.
    return own == noDataref ? noDataref : own + static_cast<DatarefHandle>(replayed.size());
}

DatarefInfo ReplayBackend::info(DatarefHandle ref)
{
    auto n = static_cast<DatarefHandle>(replayed.size());
    return ref < n ? replayed[static_cast<std::size_t>(ref)].info : inner.info(ref - n);
}

void ReplayBackend::read(DatarefHandle ref, std::int32_t offset, std::int32_t count, unsigned char* out)
{
    auto n = static_cast<DatarefHandle>(replayed.size());
    if (ref >= n) {
        inner.read(ref - n, offset, count, out);
        return;
    }
    // A read or write outside a request is a request of its own.
    BackendLock request(*this);
    const Replayed& r = replayed[static_cast<std::size_t>(ref)];
    unsigned width = elementSize(r.info.type);
    const Moment& m = held;
    for (std::int32_t e = offset; e < offset + count; ++e) {
        unsigned char* to = out + static_cast<std::size_t>(e - offset) * width;
        std::size_t at = static_cast<std::size_t>(e) * width;
        // A write lapses by itself when the step moves on; nothing has to clear it.
        if (r.writtenIn[static_cast<std::size_t>(e)] == m.step)
            std::memcpy(to, &r.written[at], width);
        else if (recorded(r, e))
            recordedBytes(r, e, m, to);
        else if (e < r.ownSize)
            inner.read(r.own, e, 1, to);
        else
            std::memcpy(to, &r.base[at], width);
    }
}

void ReplayBackend::write(DatarefHandle ref, std::int32_t offset, std::int32_t count, const unsigned char* in)
{
    auto n = static_cast<DatarefHandle>(replayed.size());
    if (ref >= n) {
        inner.write(ref - n, offset, count, in);
        return;
    }
    // A read or write outside a request is a request of its own.
    BackendLock request(*this);
    Replayed& r = replayed[static_cast<std::size_t>(ref)];
    unsigned width = elementSize(r.info.type);
    long long step = held.step;
    for (std::int32_t e = offset; e < offset + count; ++e) {
        const unsigned char* from = in + static_cast<std::size_t>(e - offset) * width;
        std::size_t at = static_cast<std::size_t>(e) * width;
        // A write to a recorded element stays here, even where the wrapped backend has that
        // element too.
        if (recorded(r, e)) {
            std::memcpy(&r.written[at], from, width);
            r.writtenIn[static_cast<std::size_t>(e)] = step;
        } else if (e < r.ownSize) {
            inner.write(r.own, e, 1, from);
        } else {
            std::memcpy(&r.base[at], from, width);
        }
    }
}

// The wrapped lock comes first because it guards depth and held. It has to allow nesting on one
// thread, as read() and write() lock again inside a request.
void ReplayBackend::lock()
{
    inner.lock();
    if (depth++ == 0)
        held = now();
}

void ReplayBackend::unlock()
{
    // Lowered before the lock is released, since another thread may enter lock() right after.
    --depth;
    inner.unlock();
}

void ReplayBackend::versions(std::int32_t out[3]) { inner.versions(out); }
void ReplayBackend::reloadPlugins() { inner.reloadPlugins(); }
void ReplayBackend::showMessage(const std::string& text, float duration) { inner.showMessage(text, duration); }
bool ReplayBackend::saveSituation(const std::string& path) { return inner.saveSituation(path); }
std::uint64_t ReplayBackend::hotkeyPresses(std::uint16_t code) { return inner.hotkeyPresses(code); }

} // namespace sim
} // namespace tarvo
