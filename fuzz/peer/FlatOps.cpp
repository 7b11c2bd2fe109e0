/*
 * Performs one flat-interface operation per call of runFlat and checks the result against a small
 * model kept in Flat. The model holds what is known of the connection and, for each batch, its
 * entries as pairs of type and length, so that answers can be predicted. runFlat connects when
 * needed and clears the last error before the operation; flatOutcome (for requests) and
 * flatRefusal (for batch accessors) then read what the call recorded. Handles of batches that are
 * gone move to a stale list, from which flatStale picks handles that must be refused.
 */
#include "FlatOps.h"

#include "Accessors.h"

#include <tarvo/Exceptions.h>
#include <tarvo/MultiBuffer.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>
#include <tarvo/tarvo.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace peerfuzz {

namespace {

// Called once the connection is destroyed: its batches are expected to be gone with it, so their
// handles become candidates for flatStale.
void forgetBatches(Flat& f)
{
    for (const FlatBatch& b : f.batches)
        f.stale.push_back(b.handle);
    f.batches.clear();
}

// Returns the connection's last error and puts its sub-code in sub, checking on the way that code,
// sub-code and message agree.
int lastError(const Flat& f, int& sub)
{
    // With this start value, a call that reports no error but leaves sub unwritten fails the check
    // for zero below.
    sub = -12345;
    int code = tarvo_get_last_error(f.connection, &sub);
    if (code == TARVO_ERROR_NONE && (sub != 0 || tarvo_get_last_error_string(f.connection) != nullptr))
        violated("no last error, but a sub-code or message");
    if (code != TARVO_ERROR_NONE && tarvo_get_last_error_string(f.connection) == nullptr)
        violated("a last error without a message");
    return code;
}

// What an operation's result says about the stream. ok: it succeeded.
// talks: it always talks to the plugin.
void flatOutcome(Flat& f, bool ok, bool talks)
{
    int sub = 0;
    int code = lastError(f, sub);
    TRACE("  flat %s %d/%d\n", ok ? "ok" : "failed", code, sub);
    if (ok) {
        if (code != TARVO_ERROR_NONE)
            violated("a flat call succeeded and recorded an error");
        // While known is false the model makes no claim, so this contradiction can't arise; the
        // success then settles the state below.
        if (talks && f.known && (f.failed || !f.connected))
            violated("a flat request succeeded on a failed or closed connection");
        // A success of a call that need not talk proves nothing about the stream, so the model is
        // left alone in that case.
        if (talks) {
            f.known = true;
            f.failed = false;
            f.connected = true;
        }
        return;
    }
    switch (code) {
    case TARVO_ERROR_IO:
        if (sub == 0)
            violated("a flat transport failure without an error code");
        // A transport failure sticks: if the first one was recorded with sub-code 5, later ones
        // must give 5 too, until a disconnect or a new connection resets failed.
        if (f.known && f.failed && sub != f.failure)
            violated("a failed flat connection changed its error code");
        if (f.known && !f.connected)
            violated("a closed flat connection reported a transport failure");
        // A failed stream still counts as connected. A later TARVO_ERROR_NOT_CONNECTED without a
        // disconnect in between is therefore a violation.
        f.known = true;
        f.connected = true;
        f.failed = true;
        f.failure = sub;
        break;
    case TARVO_ERROR_PROTOCOL:
        // A protocol result is an answer from the peer, which can't arrive over a stream known to
        // be failed or closed.
        if (f.known && (f.failed || !f.connected))
            violated("a failed or closed flat connection gave a protocol result");
        // With false for the parameter, just the code is checked: it must be 1 to 8, or 255.
        checkProtocolCode(sub, false);
        break;
    case TARVO_ERROR_NOT_CONNECTED:
        if (f.known && f.connected)
            violated("a flat connection reported itself closed while open");
        f.known = true;
        f.connected = false;
        break;
    // This error says nothing about the stream, so the model stays as it is.
    case TARVO_ERROR_OTHER: break;
    // TARVO_ERROR_NONE lands here as well: a call that fails must also record why.
    default: violated("a flat request failed with an unexpected last error");
    }
}

// These signatures let one template drive the getters of several element types; the caller passes
// the matching function.
template <class T> using FlatGetScalar = int (*)(T*, int, const char*);
template <class T> using FlatGetArray = tarvo_count_t (*)(T*, size_t, size_t, int, const char*);
template <class T> using FlatGetNew = T* (*)(size_t*, size_t, int, const char*);

// Returns whether the getter succeeded. Zero elements is a success, and -1 is the one negative
// result accepted; with a length of 3, results from -1 to 3 pass. The destination has exactly that
// room, so the sanitizer sees a write beyond it.
template <class T> bool flatGetArray(Flat& f, Reader& in, FlatGetArray<T> get)
{
    std::size_t length = in.u8();
    std::size_t offset = in.u8();
    std::unique_ptr<T[]> dest = exactly<T>(length, 0);
    tarvo_count_t got = get(dest.get(), length, offset, f.connection, pickName(in));
    if (got < -1 || got > static_cast<tarvo_count_t>(length))
        violated("a flat getter reported more elements than it had room for");
    return got >= 0;
}

// A null result means failure. Otherwise the caller owns the array and frees it with delete[],
// after reading as many elements as the getter reported, so that a length larger than the
// allocation shows up.
template <class T> bool flatGetNew(Flat& f, Reader& in, FlatGetNew<T> get)
{
    // If a getter returned an array without setting length, reading this many elements would run
    // past a shorter array.
    std::size_t length = 12345;
    std::size_t offset = in.u8();
    T* array = get(&length, offset, f.connection, pickName(in));
    if (array == nullptr)
        return false;
    touch(array, length);
    delete[] array;
    return true;
}

// The batch's entries by the flat adders.
void flatAdd(FlatBatch& b, Reader& in)
{
    EntryArgs e = pickEntry(in);
    tarvo_count_t index;
    switch (e.type) {
    case tarvo::TYPE_INT: index = tarvo_multi_add_int(b.handle, e.name); break;
    case tarvo::TYPE_FLOAT: index = tarvo_multi_add_float(b.handle, e.name); break;
    case tarvo::TYPE_DOUBLE: index = tarvo_multi_add_double(b.handle, e.name); break;
    case tarvo::TYPE_FLOAT_ARRAY: index = tarvo_multi_add_float_array(b.handle, e.name, e.length, e.offset); break;
    case tarvo::TYPE_INT_ARRAY: index = tarvo_multi_add_int_array(b.handle, e.name, e.length, e.offset); break;
    default: index = tarvo_multi_add_byte_array(b.handle, e.name, e.length, e.offset); break;
    }
    // An index is the entry's position in the batch: the first add gives 0, the next 1. The
    // comparison must come before the model's own entry is appended.
    if (index != static_cast<tarvo_count_t>(b.entries.size()))
        violated("a flat add did not give the entry's index");
    // Scalars are stored with length 0, which does no harm because flatScalarAccess goes by index
    // and type and ignores the room.
    b.entries.emplace_back(e.type, tarvo::isArrayType(e.type) ? e.length : 0);
}

// The accessors of one scalar type gathered in a table, so that flatScalarAccess is written once
// for int, float and double.
template <class T> struct FlatScalarAccess {
    int (*set)(int, size_t, T);
    int (*get)(T*, int, size_t);
    const T* (*constPointer)(int, size_t);
    T* (*pointer)(int, size_t);
};

// The same for array types. Here pointer also takes an element offset, and there is no writable
// variant.
template <class T> struct FlatArrayAccess {
    tarvo_count_t (*set)(int, size_t, const T*, size_t, size_t);
    tarvo_count_t (*get)(T*, size_t, size_t, int, size_t);
    const T* (*pointer)(int, size_t, size_t);
};

// The initializers follow the member order of the structs. The members' signatures differ from one
// another, so swapping two of them doesn't compile.
const FlatScalarAccess<int> flatInt{tarvo_multi_set_int, tarvo_multi_get_int, tarvo_multi_get_int_const_ptr,
                                    tarvo_multi_get_int_ptr};
const FlatScalarAccess<float> flatFloat{tarvo_multi_set_float, tarvo_multi_get_float,
                                        tarvo_multi_get_float_const_ptr, tarvo_multi_get_float_ptr};
const FlatScalarAccess<double> flatDouble{tarvo_multi_set_double, tarvo_multi_get_double,
                                          tarvo_multi_get_double_const_ptr, tarvo_multi_get_double_ptr};
const FlatArrayAccess<float> flatFloatArray{tarvo_multi_set_float_array, tarvo_multi_get_float_array,
                                            tarvo_multi_get_float_array_ptr};
const FlatArrayAccess<int> flatIntArray{tarvo_multi_set_int_array, tarvo_multi_get_int_array,
                                        tarvo_multi_get_int_array_ptr};
const FlatArrayAccess<unsigned char> flatByteArray{tarvo_multi_set_byte_array, tarvo_multi_get_byte_array,
                                                   tarvo_multi_get_byte_array_ptr};

// Whether the call succeeded; a refusal must name the wrong index or type.
void flatRefusal(const Flat& f, bool ok, const Expected& e)
{
    int sub = 0;
    int code = lastError(f, sub);
    // This checks both directions: a wrong index or type must be refused, and a right one must be
    // accepted.
    if (ok != e.typeMatches)
        violated("a flat accessor refused a right index and type, or took a wrong one");
    if (ok && code != TARVO_ERROR_NONE)
        violated("a flat accessor succeeded and recorded an error");
    // A wrong index takes precedence, as there is no type to compare. In a batch of three entries,
    // index 3 must give TARVO_ERROR_INVALID_ID, while asking for an int entry as a float must give
    // TARVO_ERROR_TYPE_MISMATCH.
    if (!ok && code != (e.validID ? TARVO_ERROR_TYPE_MISMATCH : TARVO_ERROR_INVALID_ID))
        violated("a flat accessor recorded another refusal than a wrong index or type");
}

// how selects the accessor: 0 sets and reads back, 1 gets, 2 writes through the pointer, and 3
// asks for the const pointer.
template <class T> void flatScalarAccess(const Flat& f, int buffer, const FlatScalarAccess<T>& a, unsigned how,
                                         std::size_t id, const Expected& e, std::uint8_t value)
{
    T v = static_cast<T>(value);
    // out starts one above v, so a getter that reports success without writing is caught in the
    // read-back. Values up to 256 are exact in float and double, which makes comparing with !=
    // sound.
    T out = static_cast<T>(value + 1);
    switch (how) {
    case 0:
        // The refusal is checked before the read-back, because the last error has to be the one
        // the setter left.
        flatRefusal(f, a.set(buffer, id, v) == 0, e);
        if (e.typeMatches && (a.get(&out, buffer, id) != 0 || out != v))
            violated("a flat batch value read back differs from what was set");
        break;
    case 1: {
        bool ok = a.get(&out, buffer, id) == 0;
        // A refused getter must leave the caller's variable alone, so out still has to hold its
        // start value.
        if (!ok && out != static_cast<T>(value + 1))
            violated("a refused flat getter wrote its output");
        flatRefusal(f, ok, e);
        break;
    }
    case 2: {
        T* p = a.pointer(buffer, id);
        flatRefusal(f, p != nullptr, e);
        // Writing through the pointer lets the sanitizer check that it leads to real storage; the
        // const accessor must then give the same address.
        if (p != nullptr) {
            *p = v;
            if (a.constPointer(buffer, id) != p)
                violated("a flat batch value's two pointers differ");
        }
        break;
    }
    default: flatRefusal(f, a.constPointer(buffer, id) != nullptr, e); break;
    }
}

// An array entry's pointer: null with nothing recorded past the entry, else
// as any accessor; the elements it points to are really there.
template <class T> void flatPointer(const Flat& f, const T* p, const Expected& e)
{
    // The index and type are right but no element is left, for example at offset 3 of an entry of
    // length 3. flatRefusal would demand a pointer here, so this case has to be handled first.
    if (e.typeMatches && e.room == 0) {
        int sub = 0;
        if (p != nullptr || lastError(f, sub) != TARVO_ERROR_NONE)
            violated("a flat batch pointer past its entry was not a plain null");
        return;
    }
    flatRefusal(f, p != nullptr, e);
    // Reads from the offset to the entry's end: 3 elements for length 5 and offset 2.
    if (p != nullptr)
        touch(p, e.room);
}

// how selects copy-in (0), copy-out (1) or the pointer (2). expect has already worked out how many
// elements a copy must move.
template <class T> void flatArrayAccess(const Flat& f, int buffer, const FlatArrayAccess<T>& a, unsigned how,
                                        std::size_t id, const Expected& e, std::size_t count, std::size_t offset,
                                        std::uint8_t value)
{
    // A count of 0 stands for the rest of the entry. With length 5 and offset 2, count 0 moves 3
    // elements and needs room for 3, while count 9 also moves 3 but gets a buffer of 9. For a
    // refused access e.buffer is 0, so the size falls back to count.
    std::unique_ptr<T[]> values = exactly<T>(e.buffer != 0 ? e.buffer : count, value);
    switch (how) {
    case 0: {
        tarvo_count_t n = a.set(buffer, id, values.get(), count, offset);
        // Zero is a success too: an offset at or past the entry's end moves nothing but isn't a
        // refusal.
        flatRefusal(f, n >= 0, e);
        if (n >= 0 && static_cast<std::size_t>(n) != e.copied)
            violated("a flat batch array copy-in moved another number of elements");
        break;
    }
    case 1: {
        tarvo_count_t n = a.get(values.get(), count, offset, buffer, id);
        flatRefusal(f, n >= 0, e);
        if (n >= 0 && static_cast<std::size_t>(n) != e.copied)
            violated("a flat batch array copy-out moved another number of elements");
        break;
    }
    default: flatPointer(f, a.pointer(buffer, id, offset), e); break;
    }
}

// Text goes through byte array entries, so e was computed for that type. how is 0 for storing and
// 1 for the pointer.
void flatStringAccess(const Flat& f, int buffer, unsigned how, std::size_t id, const Expected& e,
                      std::size_t offset, std::uint8_t value)
{
    if (how == 0) {
        std::string text = textFor(value);
        tarvo_count_t n = tarvo_multi_set_string(buffer, id, text.c_str(), offset);
        flatRefusal(f, n >= 0, e);
        // The text is cut to the room left, and its terminator isn't counted: 11 letters into an
        // entry of length 8 at offset 2 must give 6.
        if (n >= 0 && static_cast<std::size_t>(n) != std::min(text.size(), e.room))
            violated("a flat batch string was stored with another length");
        return;
    }
    flatPointer(f, tarvo_multi_get_string_ptr(buffer, id, offset), e);
}

// Picks a batch, an accessor, an index and a range from the input, predicts the answer with expect
// and passes both to the matching checker.
void accessFlat(Flat& f, Reader& in)
{
    if (f.batches.empty())
        return;
    FlatBatch& b = f.batches[in.u8() % f.batches.size()];
    // Kinds 0 to 11 are scalar accessors, 12 to 20 array accessors, and 21 and 22 text. Kind 16,
    // for example, has type TYPE_INT_ARRAY and how (16 - 12) % 3 = 1, the copy-out. The ranges
    // below must stay in step with accessorType.
    unsigned kind = in.u8() % 23;
    // The range includes one index past the last entry, so wrong indices are tried too; in an
    // empty batch index 0 is already wrong.
    std::size_t id = in.u8() % (b.entries.size() + 1);
    // Entries have at most 8 elements, so counts and offsets up to 11 also reach beyond their end.
    std::size_t count = in.u8() % 12;
    std::size_t offset = in.u8() % 12;
    std::uint8_t value = in.u8();
    unsigned char type = accessorType(kind);
    bool valid = id < b.entries.size();
    Expected e = valid ? expect(true, b.entries[id].first, b.entries[id].second, type, count, offset)
                       : expect(false, 0, 0, type, count, offset);
    if (kind < 4)
        flatScalarAccess(f, b.handle, flatInt, kind % 4, id, e, value);
    else if (kind < 8)
        flatScalarAccess(f, b.handle, flatFloat, kind % 4, id, e, value);
    else if (kind < 12)
        flatScalarAccess(f, b.handle, flatDouble, kind % 4, id, e, value);
    else if (kind < 15)
        flatArrayAccess(f, b.handle, flatFloatArray, (kind - 12) % 3, id, e, count, offset, value);
    else if (kind < 18)
        flatArrayAccess(f, b.handle, flatIntArray, (kind - 12) % 3, id, e, count, offset, value);
    else if (kind < 21)
        flatArrayAccess(f, b.handle, flatByteArray, (kind - 12) % 3, id, e, count, offset, value);
    else
        flatStringAccess(f, b.handle, kind - 21, id, e, offset, value);
}

// A handle that names nothing: every call refuses it without recording.
void flatStale(Flat& f, Reader& in)
{
    std::uint8_t pick = in.u8();
    // An odd pick, or an empty stale list, gives a negative handle: 5 becomes -3. An even one
    // selects from the list: 4 with three stale handles takes the one at position 2.
    int bogus = f.stale.empty() || (pick & 1) ? -1 - (pick >> 1) : f.stale[(pick >> 1) % f.stale.size()];
    int value = 0;
    if (tarvo_multi_execute(bogus) != -1 || tarvo_multi_get_int(&value, bogus, 0) != -1 ||
        tarvo_multi_add_int(bogus, "a") != -1 || tarvo_multi_finalize(bogus) != -1 ||
        tarvo_multi_unregister_safely(bogus) != -1 || tarvo_multi_destroy_buffer(f.connection, bogus) != -1)
        violated("a flat call took a handle that names nothing");
    // The same for connection handles: negative ones, and one past ours.
    int none = (pick & 2) ? -1 - (pick >> 2) : f.connection + 1 + (pick >> 2);
    int sub = 0;
    // For pick 6 none is -2, and for pick 4 it is two above the open connection. The latter relies
    // on this target holding one flat connection at a time.
    if (tarvo_get_last_error(none, &sub) != -1 || tarvo_get_last_error_string(none) != nullptr ||
        tarvo_disconnect(none) != -1 || tarvo_reconnect(none) != -1 || tarvo_get_int(&value, none, "a") != -1 ||
        tarvo_multi_create_getter(none) != -1 || tarvo_destroy(none) != -1)
        violated("a flat call took a connection handle that names nothing");
    tarvo_clear_last_error(none);
    // runFlat cleared our connection's last error before this operation, so an error found here
    // was recorded by one of the refused calls.
    if (lastError(f, sub) != TARVO_ERROR_NONE)
        violated("a refused handle recorded an error");
}

// Number of flat operations.
} // namespace

// op must be below flatOps, as run ensures. Operations 0 to 8 are direct requests, 9 to 11 change
// the connection, and the rest work on batches, apart from 14, which tries dead handles.
void runFlat(Flat& f, Reader& in, unsigned op)
{
    // The handle is negative at first and again after operation 11, so the next operation opens a
    // connection and starts the model afresh.
    if (f.connection < 0) {
        f.connection = tarvo_connect();
        if (f.connection < 0)
            violated("the flat interface could not connect");
        f.connected = true;
        f.known = true;
        f.failed = false;
    }
    // Without this, an error left by an earlier operation would be taken for this one's.
    tarvo_clear_last_error(f.connection);
    int c = f.connection;
    // Chooses the variant within an operation, mostly by its remainder modulo 3, and later also
    // the batch.
    std::uint8_t sub = in.u8();
    switch (op) {
    case 0: {
        int i = 7;
        float x = 7;
        double d = 7;
        const char* name = pickName(in);
        int rc = sub % 3 == 0 ? tarvo_get_int(&i, c, name)
               : sub % 3 == 1 ? tarvo_get_float(&x, c, name)
                              : tarvo_get_double(&d, c, name);
        // One of the three variables was passed to the getter, but checking them together saves
        // telling which.
        if (rc != 0 && (i != 7 || x != 7 || d != 7))
            violated("a failed flat getter wrote its output");
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 1: {
        bool ok = sub % 3 == 0 ? flatGetArray<float>(f, in, tarvo_get_float_array)
                : sub % 3 == 1 ? flatGetArray<int>(f, in, tarvo_get_int_array)
                               : flatGetArray<unsigned char>(f, in, tarvo_get_byte_array);
        flatOutcome(f, ok, true);
        break;
    }
    case 2: {
        bool ok = sub % 3 == 0 ? flatGetNew<float>(f, in, tarvo_get_float_array_new)
                : sub % 3 == 1 ? flatGetNew<int>(f, in, tarvo_get_int_array_new)
                               : flatGetNew<unsigned char>(f, in, tarvo_get_byte_array_new);
        flatOutcome(f, ok, true);
        break;
    }
    case 3: {
        const char* name = pickName(in);
        int rc = sub % 3 == 0 ? tarvo_set_int(c, name, in.u8())
               : sub % 3 == 1 ? tarvo_set_float(c, name, in.u8())
                              : tarvo_set_double(c, name, in.u8());
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 4: {
        std::size_t length = in.u8();
        std::size_t offset = in.u8();
        // The extra element keeps the pointer non-null when length is 0.
        std::vector<std::uint32_t> values(length + 1, 0x3F800000u);
        int rc = sub % 3 == 0 ? tarvo_set_float_array(c, "f", reinterpret_cast<const float*>(values.data()), length, offset)
               : sub % 3 == 1 ? tarvo_set_int_array(c, "i", reinterpret_cast<const int*>(values.data()), length, offset)
                              : tarvo_set_byte_array(c, "b", reinterpret_cast<const unsigned char*>(values.data()),
                                                     length, offset);
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 5: flatOutcome(f, tarvo_set_string(c, "s", names[sub % 4], in.u8() % 40, in.u8()) == 0, true); break;
    case 6: {
        int a = 0, b = 0, d = 0;
        flatOutcome(f, tarvo_get_versions(c, &a, &b, &d) == 0, true);
        break;
    }
    case 7: {
        // The number given to tarvo_show_message runs from -1 to 254, so a negative value and zero
        // are tried as well.
        int rc = sub % 3 == 0 ? tarvo_reload_plugins(c)
               : sub % 3 == 1 ? tarvo_save_situation(c, pickName(in))
                              : tarvo_show_message(c, pickName(in), static_cast<float>(in.u8()) - 1.0f);
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 8: {
        std::size_t length = in.u8() % 16;
        std::vector<unsigned short> codes(length + 1, 0x4321);
        std::unique_ptr<unsigned char[]> states(new unsigned char[length == 0 ? 1 : length]);
        int rc = sub % 3 == 0 ? tarvo_register_hotkeys(c, codes.data(), length)
               : sub % 3 == 1 ? tarvo_query_hotkeys(c, states.get(), length)
                              : tarvo_unregister_hotkeys(c);
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 9:
        // Disconnecting must succeed even if the stream has failed or is closed already.
        if (tarvo_disconnect(c) != 0)
            violated("disconnecting a flat connection failed");
        // From here on, a request that talks to the plugin counts as a violation if it succeeds,
        // until a reconnection.
        f.connected = false;
        f.known = true;
        f.failed = false;
        break;
    case 10: {
        // The harness's connection count shows whether the call really connected; its result alone
        // can't, since success without a new connection is accepted while the old one is open.
        std::size_t before = connectionsMade();
        int rc = tarvo_reconnect(c);
        bool connectedAnew = connectionsMade() != before;
        if (rc == 0) {
            // When nothing new was opened, the model keeps its state, including a recorded
            // failure.
            if (!connectedAnew && f.known && !f.connected)
                violated("a flat reconnection claimed success without connecting");
            if (connectedAnew) {
                f.known = true;
                f.connected = true;
                f.failed = false;
            }
        } else {
            // Re-registration may have failed on the new connection.
            f.known = false;
        }
        int code = 0;
        // A reconnection tells of failure through its result alone, so nothing may be recorded
        // even when rc isn't 0.
        if (lastError(f, code) != TARVO_ERROR_NONE)
            violated("a flat reconnection recorded an error");
        break;
    }
    case 11:
        if (tarvo_destroy(c) != 0)
            violated("destroying a flat connection failed");
        forgetBatches(f);
        // Makes the next call of runFlat connect again.
        f.connection = -1;
        break;
    case 12: {
        if (f.batches.size() >= 4)
            break;
        // The new handle may equal one on the stale list and is taken off it below; otherwise
        // flatStale would expect a live batch to be refused.
        int b = sub & 1 ? tarvo_multi_create_setter(c) : tarvo_multi_create_getter(c);
        if (b < 0)
            violated("a flat batch could not be created");
        // Handles are reused.
        f.stale.erase(std::remove(f.stale.begin(), f.stale.end(), b), f.stale.end());
        f.batches.push_back(FlatBatch{b, {}});
        // Adds zero to five entries, so empty batches occur too.
        for (unsigned n = in.u8() % 6; n != 0; --n)
            flatAdd(f.batches.back(), in);
        break;
    }
    case 13: accessFlat(f, in); break;
    case 14: flatStale(f, in); break;
    default: {
        // The remaining operations need a batch and do nothing without one.
        if (f.batches.empty())
            break;
        std::size_t which = sub % f.batches.size();
        FlatBatch& b = f.batches[which];
        switch (op) {
        case 15: flatAdd(b, in); break;
        // talks is false: success here is no proof of a working stream and leaves the model alone,
        // while a failure is still checked and recorded.
        case 16: flatOutcome(f, tarvo_multi_register(b.handle) == 0, false); break;
        case 17: flatOutcome(f, tarvo_multi_unregister(b.handle) == 0, false); break;
        case 18: {
            int rc = tarvo_multi_unregister_safely(b.handle);
            if (rc != 0 && rc != 1)
                violated("unregistering a flat batch safely gave another result");
            // Its result is the sole sign of a failure; the last error must stay empty for 0 and 1
            // alike.
            int code = 0;
            if (lastError(f, code) != TARVO_ERROR_NONE)
                violated("unregistering a flat batch safely recorded an error");
            // It swallows the failure it may have caused.
            if (rc == 0)
                f.known = false;
            break;
        }
        // An execute counts as talking to the plugin even if the batch is empty.
        case 19: flatOutcome(f, tarvo_multi_execute(b.handle) == 0, true); break;
        case 20:
            // The result says whether the batch has entries: 1 if so, 0 if not. A handle that
            // names nothing gives -1 instead, which flatStale checks.
            if (tarvo_multi_finalize(b.handle) != (b.entries.empty() ? 0 : 1))
                violated("a flat batch's finalize disagrees with its entries");
            break;
        case 21:
            // A batch is only freed through its own connection.
            if (tarvo_multi_destroy_buffer(-3 - c, b.handle) != -1)
                violated("a flat batch was destroyed through no connection");
            break;
        default: {
            int rc = tarvo_multi_destroy_buffer(c, b.handle);
            // b refers into f.batches, so its handle has to be saved before the erase and b not
            // used afterwards. The batch counts as gone even if rc reports a failure.
            f.stale.push_back(b.handle);
            f.batches.erase(f.batches.begin() + static_cast<std::ptrdiff_t>(which));
            // Its unregistration may fail; the result says so, and the
            // stream's state is what the next request tells.
            if (rc != 0)
                f.known = false;
            else if (lastError(f, rc) != TARVO_ERROR_NONE)
                violated("a destroyed flat batch recorded an error");
            break;
        }
        }
    }
    }
    // The stale list stays short.
    if (f.stale.size() > 8)
        f.stale.erase(f.stale.begin());
}

} // namespace peerfuzz
