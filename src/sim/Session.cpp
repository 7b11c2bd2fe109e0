#include "sim/Session.h"

#include <tarvo/Protocol.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace tarvo {
namespace sim {

namespace {

enum class Frame { Single, Batch, ArrayHeader };

// Thrown while decoding: the input ends before the request does; it takes
// at least expected bytes in all.
struct Short {
    std::size_t needed;
    std::size_t expected = needed;
};
// Thrown while decoding: the request is refused with result once the rest
// of it has been read; the connection stays.
struct Refused {
    unsigned char result;
    std::int32_t position;
};
// Thrown while decoding: the request cannot be followed further; answer
// with result and end the connection.
struct Fatal {
    unsigned char result;
    std::int32_t position;
};

void put(std::vector<unsigned char>& out, const void* data, std::size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    out.insert(out.end(), p, p + n);
}
void putU8(std::vector<unsigned char>& out, unsigned char v) { out.push_back(v); }
void putI32(std::vector<unsigned char>& out, std::int32_t v) { put(out, &v, 4); }
void putU32(std::vector<unsigned char>& out, std::uint32_t v) { put(out, &v, 4); }

const char* resultName(unsigned char r)
{
    switch (r) {
    case RESULT_OK: return "OK";
    case RESULT_INVALID_COMMAND: return "INVALID_COMMAND";
    case RESULT_UNKNOWN_DATAREF: return "UNKNOWN_DATAREF";
    case RESULT_INVALID_TYPE: return "INVALID_TYPE";
    case RESULT_INVALID_LENGTH: return "INVALID_LENGTH";
    case RESULT_INVALID_OFFSET: return "INVALID_OFFSET";
    case RESULT_INVALID_COUNT: return "INVALID_COUNT";
    case RESULT_INVALID_ID: return "INVALID_ID";
    case RESULT_INVALID_DURATION: return "INVALID_DURATION";
    default: return "OTHER_ERROR";
    }
}

bool isScalarType(unsigned char t) { return t == TYPE_INT || t == TYPE_FLOAT || t == TYPE_DOUBLE; }

// Elements an entry's value covers in write form.
std::int32_t writeCount(unsigned char type, std::int32_t length) { return isArrayType(type) ? length : 1; }

// A text for the log; one past its limit by that alone.
std::string logText(const std::optional<std::string>& text, std::size_t limit)
{
    return text ? *text : "(more than " + std::to_string(limit) + " bytes)";
}
std::string nameText(const std::optional<std::string>& name) { return logText(name, Session::maxNameLength); }

} // namespace

// One request being decoded and answered: a bounds-checked cursor over the
// input, the reply, and what the log line will say.
class Session::Request {
public:
    // memory bounds the input read plus held, what decoding keeps of it.
    Request(const unsigned char* d, std::size_t n, std::vector<unsigned char>& out, std::size_t memory,
            const std::size_t& held)
        : memory(memory), data(d), size(n), reply(out), held(held)
    {
    }

    void need(std::size_t n)
    {
        if (n > maxRequestBytes || pos > maxRequestBytes - n || pos + n > memory || held > memory - pos - n)
            throw Fatal{RESULT_OTHER_ERROR, 0};
        if (size - pos < n)
            throw Short{pos + n};
    }
    // Back to where an earlier call stopped; those bytes are there again.
    void seek(std::size_t at) { pos = at; }
    const unsigned char* at(std::size_t offset) const { return data + offset; }
    unsigned char u8()
    {
        need(1);
        return data[pos++];
    }
    template <class T> T scalar()
    {
        need(sizeof(T));
        T v;
        std::memcpy(&v, data + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }
    std::int32_t i32() { return scalar<std::int32_t>(); }
    const unsigned char* bytes(std::size_t n)
    {
        need(n);
        const unsigned char* p = data + pos;
        pos += n;
        return p;
    }
    // A text of at most limit bytes. A longer one is skipped and gives
    // none, so that the request can still be answered in step; only one
    // that no request may hold ends the connection with result (and
    // position, for a batch entry).
    std::optional<std::string> text(std::size_t limit, unsigned char result, std::int32_t position = 0)
    {
        Span s = textSpan(result, position);
        if (s.length > limit)
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(data + s.at), s.length);
    }
    // Where a text's bytes lie in the input, read past without a copy.
    struct Span {
        std::size_t at, length;
    };
    Span textSpan(unsigned char result, std::int32_t position)
    {
        std::size_t length = 0;
        unsigned shift = 0;
        for (;;) {
            unsigned char b = u8();
            if (shift >= 63 || (static_cast<std::size_t>(b & 0x7f) << shift) >> shift != (b & 0x7fu))
                throw Fatal{result, position};
            length |= static_cast<std::size_t>(b & 0x7f) << shift;
            if (length > maxRequestBytes - pos)
                throw Fatal{result, position};
            if (!(b & 0x80))
                break;
            shift += 7;
        }
        std::size_t at = pos;
        bytes(length);
        return Span{at, length};
    }

    std::size_t consumed() const { return pos; }
    // What an answer may take while the request is held.
    std::size_t answerRoom() const { return memory > pos + held ? memory - pos - held : 0; }

    void frame(unsigned char result, std::int32_t position = 0)
    {
        this->result = result;
        putU8(reply, result);
        if (kind == Frame::Batch && result == RESULT_UNKNOWN_DATAREF) {
            putI32(reply, position);
            this->position = position;
        } else if (kind == Frame::ArrayHeader && result != RESULT_OK) {
            putI32(reply, 0);
        }
    }

    Frame kind = Frame::Single;
    std::vector<unsigned char>& out() { return reply; }
    std::string detail;
    unsigned char result = RESULT_OK;
    std::int32_t position = -1;

private:
    const std::size_t memory;
    const unsigned char* data;
    std::size_t size;
    std::size_t pos = 0;
    std::vector<unsigned char>& reply;
    const std::size_t& held;
};

// ---- registration IDs ----------------------------------------------------------

std::optional<std::int32_t> Registrations::issue(std::optional<std::size_t> setterBytes)
{
    std::lock_guard<std::mutex> hold(mutex);
    if (next > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    std::int32_t id = static_cast<std::int32_t>(next++);
    if (setterBytes)
        setters[id] = *setterBytes;
    return id;
}

void Registrations::retire(std::int32_t id)
{
    std::lock_guard<std::mutex> hold(mutex);
    if (setters.count(id) == 0)
        return;
    retired.push_back(id);
    if (retired.size() > keptRetired) {
        setters.erase(retired.front());
        retired.pop_front();
    }
}

std::optional<std::size_t> Registrations::setterBytes(std::int32_t id) const
{
    std::lock_guard<std::mutex> hold(mutex);
    auto it = setters.find(id);
    if (it == setters.end())
        return std::nullopt;
    return it->second;
}

// ---- the session ---------------------------------------------------------------

Session::Session(Backend& b, int clientId, Logger logger, Registrations* shared)
    : backend(b), client(clientId), log(std::move(logger)), ownIds(shared ? nullptr : new Registrations),
      ids(shared ? *shared : *ownIds)
{
}

Session::~Session()
{
    for (const auto& s : setters)
        ids.retire(s.first);
}

void Session::discardPartial()
{
    awaiting = 0;
    partial = Partial();
}

std::string Session::commandName(unsigned char c)
{
    switch (c) {
    case COMMAND_GET_SINGLE: return "GET_SINGLE";
    case COMMAND_SET_SINGLE: return "SET_SINGLE";
    case COMMAND_GET_MULTI: return "GET_MULTI";
    case COMMAND_SET_MULTI: return "SET_MULTI";
    case COMMAND_REGISTER_GET_MULTI: return "REGISTER_GET_MULTI";
    case COMMAND_UNREGISTER_GET_MULTI: return "UNREGISTER_GET_MULTI";
    case COMMAND_EXECUTE_GET_MULTI: return "EXECUTE_GET_MULTI";
    case COMMAND_REGISTER_SET_MULTI: return "REGISTER_SET_MULTI";
    case COMMAND_UNREGISTER_SET_MULTI: return "UNREGISTER_SET_MULTI";
    case COMMAND_EXECUTE_SET_MULTI: return "EXECUTE_SET_MULTI";
    case COMMAND_GET_VERSIONS: return "GET_VERSIONS";
    case COMMAND_RELOAD_PLUGINS: return "RELOAD_PLUGINS";
    case COMMAND_SAVE_SITUATION: return "SAVE_SITUATION";
    case COMMAND_SHOW_MESSAGE: return "SHOW_MESSAGE";
    case COMMAND_REGISTER_HOTKEYS: return "REGISTER_HOTKEYS";
    case COMMAND_QUERY_HOTKEYS: return "QUERY_HOTKEYS";
    case COMMAND_UNREGISTER_HOTKEYS: return "UNREGISTER_HOTKEYS";
    default: {
        static const char digits[] = "0123456789abcdef";
        return std::string("0x") + digits[c >> 4] + digits[c & 15];
    }
    }
}

Verdict Session::process(const unsigned char* input, std::size_t size, std::vector<unsigned char>& reply,
                         std::size_t memory)
{
    if (size == 0)
        return Verdict{Verdict::NeedMore, 0, 1};
    // Nothing new to decode, unless the memory no longer allows the wait.
    if (size < awaiting && awaiting <= memory && partial.held <= memory - awaiting)
        return Verdict{Verdict::NeedMore, 0, awaiting, awaiting};
    std::size_t replyStart = reply.size();
    Request r(input, size, reply, memory, partial.held);
    Verdict v{Verdict::Reply, 0, 0};
    try {
        handle(r);
        v.consumed = r.consumed();
    } catch (const Short& s) {
        reply.resize(replyStart);
        awaiting = s.needed;
        return Verdict{Verdict::NeedMore, 0, s.needed, std::max(s.expected, s.needed)};
    } catch (const Refused& f) {
        reply.resize(replyStart);
        r.frame(f.result, f.position);
        v.consumed = r.consumed();
    } catch (const Fatal& f) {
        reply.resize(replyStart);
        r.frame(f.result, f.position);
        v = Verdict{Verdict::Close, size, 0};
    } catch (const std::exception&) {
        // A backend fault must not take the stand-in down; the client's
        // stream is out of step afterwards, so it ends here.
        reply.resize(replyStart);
        r.frame(RESULT_OTHER_ERROR);
        v = Verdict{Verdict::Close, size, 0};
    }
    discardPartial();
    if (log) {
        std::string line = "client " + std::to_string(client) + ": " + commandName(input[0]);
        if (!r.detail.empty())
            line += " " + r.detail;
        line += " -> ";
        line += resultName(r.result);
        if (r.position >= 0)
            line += " at entry " + std::to_string(r.position);
        if (v.kind == Verdict::Close)
            line += ", closing";
        log(line);
    }
    return v;
}

void Session::handle(Request& r)
{
    unsigned char command = r.u8();
    switch (command) {
    case COMMAND_GET_SINGLE: return getSingle(r);
    case COMMAND_SET_SINGLE: return setSingle(r);
    case COMMAND_GET_MULTI: return getMulti(r);
    case COMMAND_SET_MULTI: return setMulti(r);
    case COMMAND_REGISTER_GET_MULTI: return registerMulti(r, false);
    case COMMAND_REGISTER_SET_MULTI: return registerMulti(r, true);
    case COMMAND_UNREGISTER_GET_MULTI: return unregisterMulti(r, false);
    case COMMAND_UNREGISTER_SET_MULTI: return unregisterMulti(r, true);
    case COMMAND_EXECUTE_GET_MULTI: return executeGet(r);
    case COMMAND_EXECUTE_SET_MULTI: return executeSet(r);
    case COMMAND_GET_VERSIONS:
    case COMMAND_RELOAD_PLUGINS:
    case COMMAND_SAVE_SITUATION:
    case COMMAND_SHOW_MESSAGE: return services(r, command);
    case COMMAND_REGISTER_HOTKEYS:
    case COMMAND_QUERY_HOTKEYS:
    case COMMAND_UNREGISTER_HOTKEYS: return hotkeys(r, command);
    default:
        throw Fatal{RESULT_INVALID_COMMAND, 0};
    }
}

// ---- single values -----------------------------------------------------------

void Session::getSingle(Request& r)
{
    Entry e = readEntry(r, 0, true);
    unsigned char type = e.type;
    std::int32_t length = e.length, offset = e.offset;
    r.detail = nameText(e.name);
    if (isArrayType(type)) {
        r.kind = Frame::ArrayHeader;
        r.detail += " [" + std::to_string(offset) + ", " + std::to_string(length) + "]";
    }

    BackendLock hold(backend);
    DatarefHandle ref = find(&r, e);
    if (ref == noDataref)
        return r.frame(RESULT_UNKNOWN_DATAREF);
    DatarefInfo info = backend.info(ref);
    if (info.type != type)
        return r.frame(RESULT_INVALID_TYPE);
    std::vector<unsigned char>& out = r.out();
    if (!isArrayType(type)) {
        r.frame(RESULT_OK);
        std::size_t at = out.size();
        out.resize(at + elementSize(type));
        backend.read(ref, 0, 1, &out[at]);
        return;
    }
    // An offset may point just past the last element (nothing to read); a
    // length is only invalid below -1, otherwise clipped to what is there.
    if (offset < 0 || offset > info.size)
        return r.frame(RESULT_INVALID_OFFSET);
    if (length < -1)
        return r.frame(RESULT_INVALID_LENGTH);
    std::int32_t available = info.size - offset;
    std::int32_t count = length == -1 ? available : std::min(length, available);
    if (static_cast<std::size_t>(count) * elementSize(type) + 5 > r.answerRoom())
        return r.frame(RESULT_OTHER_ERROR);
    r.frame(RESULT_OK);
    putI32(out, count);
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(count) * elementSize(type));
    if (count > 0)
        backend.read(ref, offset, count, &out[at]);
}

void Session::setSingle(Request& r)
{
    Entry e = readEntry(r, 0, true);
    unsigned char type = e.type;
    std::int32_t length = e.length, offset = e.offset;
    r.detail = nameText(e.name);
    if (isArrayType(type))
        r.detail += " [" + std::to_string(offset) + ", " + std::to_string(length) + "]";
    // A negative length has no elements; too many are read past and refused.
    std::size_t values = r.consumed();
    if (length >= 0)
        skipElements(r, length, elementSize(type), RESULT_INVALID_LENGTH);

    BackendLock hold(backend);
    DatarefHandle ref = find(&r, e);
    if (ref == noDataref)
        return r.frame(RESULT_UNKNOWN_DATAREF);
    DatarefInfo info = backend.info(ref);
    if (info.type != type)
        return r.frame(RESULT_INVALID_TYPE);
    if (offset < 0 || offset > info.size)
        return r.frame(RESULT_INVALID_OFFSET);
    // Unlike a get, a set that runs past the end is refused whole.
    if (length < 0 || length > info.size - offset)
        return r.frame(RESULT_INVALID_LENGTH);
    if (!info.writable) {
        r.detail += ", read-only";
        return r.frame(RESULT_OTHER_ERROR);
    }
    backend.write(ref, offset, length, r.at(values));
    r.frame(RESULT_OK);
}

// ---- batches -----------------------------------------------------------------

Session::Entry Session::readEntry(Request& r, std::int32_t position, bool copyName)
{
    Request::Span name = r.textSpan(RESULT_UNKNOWN_DATAREF, position);
    Entry e{};
    e.ref = noDataref;
    e.nameAt = name.at;
    e.nameLength = name.length;
    e.longName = name.length > maxNameLength;
    if (copyName && !e.longName)
        e.name = std::string(reinterpret_cast<const char*>(r.at(name.at)), name.length);
    e.type = r.u8();
    e.length = 1;
    if (isArrayType(e.type)) {
        e.length = r.i32();
        e.offset = r.i32();
    } else if (!isScalarType(e.type)) {
        // The rest of the request cannot be located.
        throw Fatal{RESULT_INVALID_TYPE, 0};
    }
    return e;
}

std::optional<std::string> Session::nameOf(const Request* r, const Entry& e)
{
    if (e.name || e.longName || !r)
        return e.name;
    return std::string(reinterpret_cast<const char*>(r->at(e.nameAt)), e.nameLength);
}

DatarefHandle Session::find(const Request* r, const Entry& e)
{
    if (e.name)
        return backend.find(*e.name);
    if (e.longName || !r)
        return noDataref;
    // One buffer for every lookup of a batch, not a copy of each name.
    scratch.assign(reinterpret_cast<const char*>(r->at(e.nameAt)), e.nameLength);
    return backend.find(scratch);
}

void Session::skipElements(Request& r, std::int64_t count, std::size_t size, unsigned char result)
{
    if (static_cast<std::uint64_t>(count) * size > maxRequestBytes)
        throw Fatal{result, 0};
    r.bytes(static_cast<std::size_t>(count) * size);
}

// Resumes after the last whole entry of an earlier call, so that a batch
// arriving in pieces is read once. A count past maxEntries is read through
// without keeping the entries and then refused; only one that no request
// could hold (each entry takes at least two bytes) ends the connection.
std::vector<Session::Entry> Session::readBatchEntries(Request& r, bool withValues)
{
    std::int32_t count = r.i32();
    if (count < 0)
        throw Refused{RESULT_INVALID_COUNT, 0}; // and no entry follows
    if (static_cast<std::size_t>(count) > maxRequestBytes / 2)
        throw Fatal{RESULT_INVALID_COUNT, 0};
    bool keep = count <= maxEntries;
    Partial& p = partial;
    if (p.active) {
        r.seek(p.resumeAt);
    } else {
        p.active = true;
        p.resumeAt = r.consumed();
        p.detail = std::to_string(count) + (count == 1 ? " entry" : " entries");
    }
    r.detail = p.detail;
    // Each entry takes two bytes at least: a server that waits for those
    // too wakes far less often for a batch that trickles in.
    const std::size_t least = withValues ? 6 : 2;
    for (; p.read < count; ++p.read) {
        Entry e{};
        try {
            e = readEntry(r, p.read, false);
            if (withValues) {
                // A negative length has no elements; validate() refuses it.
                e.value = r.consumed();
                if (e.length >= 0)
                    skipElements(r, writeCount(e.type, e.length), elementSize(e.type), RESULT_INVALID_LENGTH);
            }
        } catch (const Short& s) {
            throw Short{s.needed, s.needed + static_cast<std::size_t>(count - p.read - 1) * least};
        }
        if (p.read == 0)
            r.detail = p.detail += ", first " + nameText(nameOf(&r, e));
        if (keep) {
            p.entries.push_back(std::move(e));
            p.held = p.entries.capacity() * sizeof(Entry);
        }
        p.resumeAt = r.consumed();
    }
    if (!keep)
        throw Refused{RESULT_INVALID_COUNT, 0};
    return std::move(p.entries);
}

unsigned char Session::validate(const Request* r, std::vector<Entry>& entries, bool forWrite, std::int32_t& position,
                               std::size_t replyLimit)
{
    std::size_t replyBytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        position = static_cast<std::int32_t>(i);
        DatarefHandle ref = find(r, e);
        if (ref == noDataref)
            return RESULT_UNKNOWN_DATAREF;
        e.ref = ref;
        DatarefInfo info = backend.info(ref);
        if (info.type != e.type)
            return RESULT_INVALID_TYPE;
        if (isArrayType(e.type)) {
            if (e.offset < 0 || e.offset > info.size)
                return RESULT_INVALID_OFFSET;
            if (e.length < 0 || (forWrite && e.length > info.size - e.offset))
                return RESULT_INVALID_LENGTH;
            replyBytes += 4 + static_cast<std::size_t>(std::min(e.length, info.size - e.offset)) * elementSize(e.type);
        } else {
            replyBytes += elementSize(e.type);
        }
        if (forWrite && !info.writable)
            return RESULT_OTHER_ERROR;
        if (replyBytes > maxReplyBytes || replyBytes > replyLimit)
            return RESULT_OTHER_ERROR;
    }
    return RESULT_OK;
}

void Session::appendValues(Request& r, const std::vector<Entry>& entries)
{
    std::vector<unsigned char>& out = r.out();
    for (const Entry& e : entries) {
        std::int32_t offset = 0, count = 1;
        if (isArrayType(e.type)) {
            offset = e.offset;
            count = std::min(e.length, backend.info(e.ref).size - offset);
            putI32(out, count);
        }
        std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(count) * elementSize(e.type));
        if (count > 0)
            backend.read(e.ref, offset, count, &out[at]);
    }
}

void Session::applyValues(Request& r, const std::vector<Entry>& entries)
{
    for (const Entry& e : entries)
        backend.write(e.ref, isArrayType(e.type) ? e.offset : 0, writeCount(e.type, e.length), r.at(e.value));
}

void Session::getMulti(Request& r)
{
    r.kind = Frame::Batch;
    std::vector<Entry> entries = readBatchEntries(r, false);
    BackendLock hold(backend);
    std::int32_t position = 0;
    unsigned char result = validate(&r, entries, false, position, r.answerRoom());
    r.frame(result, position);
    if (result == RESULT_OK)
        appendValues(r, entries);
}

// All or nothing: no value is written unless every entry is valid.
void Session::setMulti(Request& r)
{
    r.kind = Frame::Batch;
    std::vector<Entry> entries = readBatchEntries(r, true);
    BackendLock hold(backend);
    std::int32_t position = 0;
    unsigned char result = validate(&r, entries, true, position, r.answerRoom());
    if (result == RESULT_OK)
        applyValues(r, entries);
    r.frame(result, position);
}

void Session::registerMulti(Request& r, bool setter)
{
    r.kind = Frame::Batch;
    std::vector<Entry> entries = readBatchEntries(r, false);
    BackendLock hold(backend);
    std::int32_t position = 0;
    unsigned char result = validate(&r, entries, setter, position, r.answerRoom());
    std::size_t valueBytes = 0;
    for (Entry& e : entries)
        valueBytes += static_cast<std::size_t>(writeCount(e.type, e.length)) * elementSize(e.type);
    std::optional<std::int32_t> issued;
    if (result == RESULT_OK && getters.size() + setters.size() < maxRegistrations)
        issued = ids.issue(setter ? std::optional<std::size_t>(valueBytes) : std::nullopt);
    if (result == RESULT_OK && !issued)
        result = RESULT_OTHER_ERROR;
    r.frame(result, position);
    if (result != RESULT_OK)
        return;
    std::int32_t id = *issued;
    // Kept past the request, so with names of their own.
    for (Entry& e : entries)
        e.name = nameOf(&r, e);
    (setter ? setters : getters)[id] = Batch{std::move(entries), valueBytes};
    putI32(r.out(), id);
    r.detail += ", id " + std::to_string(id);
}

void Session::unregisterMulti(Request& r, bool setter)
{
    std::int32_t id = r.i32();
    r.detail = "id " + std::to_string(id);
    bool known = (setter ? setters : getters).erase(id) != 0;
    if (known)
        ids.retire(id);
    r.frame(known ? RESULT_OK : RESULT_INVALID_ID);
}

void Session::executeGet(Request& r)
{
    r.kind = Frame::Batch;
    std::int32_t id = r.i32();
    r.detail = "id " + std::to_string(id);
    auto it = getters.find(id);
    if (it == getters.end())
        return r.frame(RESULT_INVALID_ID);
    BackendLock hold(backend);
    std::int32_t position = 0;
    unsigned char result = validate(nullptr, it->second.entries, false, position, r.answerRoom());
    r.frame(result, position);
    if (result == RESULT_OK)
        appendValues(r, it->second.entries);
}

// The values' layout comes from the registration. An ID that is not this
// connection's setter is read past when the run still knows how many value
// bytes it takes (another connection's setter, one unregistered); only
// without that is the rest of the request unreadable.
void Session::executeSet(Request& r)
{
    r.kind = Frame::Batch;
    std::int32_t id = r.i32();
    r.detail = "id " + std::to_string(id);
    auto it = setters.find(id);
    if (it == setters.end()) {
        std::optional<std::size_t> size = ids.setterBytes(id);
        if (!size)
            throw Fatal{RESULT_INVALID_ID, 0};
        r.bytes(*size);
        return r.frame(RESULT_INVALID_ID);
    }
    std::vector<Entry>& entries = it->second.entries;
    // All the values at once: one wait, however many entries.
    std::size_t at = r.consumed();
    r.bytes(it->second.valueBytes);
    BackendLock hold(backend);
    std::int32_t position = 0;
    unsigned char result = validate(nullptr, entries, true, position, r.answerRoom());
    if (result == RESULT_OK)
        for (const Entry& e : entries) {
            std::int32_t count = writeCount(e.type, e.length);
            backend.write(e.ref, isArrayType(e.type) ? e.offset : 0, count, r.at(at));
            at += static_cast<std::size_t>(count) * elementSize(e.type);
        }
    r.frame(result, position);
}

// ---- services ----------------------------------------------------------------

void Session::services(Request& r, unsigned char command)
{
    switch (command) {
    case COMMAND_GET_VERSIONS: {
        std::int32_t v[3] = {0, 0, 0};
        backend.versions(v);
        r.frame(RESULT_OK);
        for (std::int32_t x : v)
            putI32(r.out(), x);
        r.detail = std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]);
        return;
    }
    case COMMAND_RELOAD_PLUGINS:
        backend.reloadPlugins();
        return r.frame(RESULT_OK);
    case COMMAND_SAVE_SITUATION: {
        std::optional<std::string> path = r.text(maxTextLength, RESULT_OTHER_ERROR);
        r.detail = logText(path, maxTextLength);
        return r.frame(path && backend.saveSituation(*path) ? RESULT_OK : RESULT_OTHER_ERROR);
    }
    default: { // COMMAND_SHOW_MESSAGE
        std::optional<std::string> text = r.text(maxTextLength, RESULT_OTHER_ERROR);
        float duration = r.scalar<float>();
        r.detail = (text ? "\"" + *text + "\"" : logText(text, maxTextLength)) + " for " + std::to_string(duration) + " s";
        if (!text)
            return r.frame(RESULT_OTHER_ERROR);
        if (!(duration >= 0))
            return r.frame(RESULT_INVALID_DURATION);
        backend.showMessage(*text, duration);
        return r.frame(RESULT_OK);
    }
    }
}

// A registration replaces the connection's earlier hotkeys. A query gives
// one byte per registered code, in registration order: 1 when the key was
// pressed since the previous query (or the registration), else 0.
void Session::hotkeys(Request& r, unsigned char command)
{
    switch (command) {
    case COMMAND_REGISTER_HOTKEYS: {
        std::int32_t count = r.i32();
        if (count < 0)
            throw Refused{RESULT_INVALID_COUNT, 0}; // and no code follows
        const unsigned char* codes = r.at(r.consumed());
        skipElements(r, count, 2, RESULT_INVALID_COUNT);
        if (count > maxHotkeys)
            throw Refused{RESULT_INVALID_COUNT, 0};
        keys.clear();
        for (std::int32_t i = 0; i < count; ++i) {
            std::uint16_t code;
            std::memcpy(&code, codes + 2 * i, 2);
            keys.push_back(Hotkey{code, backend.hotkeyPresses(code)});
            r.detail += (i ? " " : "") + std::to_string(code);
        }
        return r.frame(RESULT_OK);
    }
    case COMMAND_QUERY_HOTKEYS:
        r.frame(RESULT_OK);
        putU32(r.out(), static_cast<std::uint32_t>(keys.size()));
        for (Hotkey& k : keys) {
            std::uint64_t now = backend.hotkeyPresses(k.code);
            putU8(r.out(), now != k.seen ? 1 : 0);
            k.seen = now;
        }
        return;
    default:
        keys.clear();
        return r.frame(RESULT_OK);
    }
}

} // namespace sim
} // namespace tarvo
