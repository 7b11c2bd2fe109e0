/*
 * Drives the object interface with operations and arguments decoded from the fuzz input, and
 * compares each outcome with a small model kept in Session: the live batches, whether the stream
 * has failed and with which code. runObjectChecked hands the operation to runObject, judges its
 * return or exception against that model, then asks checkStream whether the connection agrees.
 * Batch accessors go through accessObject, which works out the expected result first and then
 * calls the accessor through tables of member pointers. Arguments are taken from the Reader as
 * each operation needs them, so adding, dropping or reordering a read changes what an existing
 * input does.
 */
#include "ObjectOps.h"

#include "Accessors.h"

#include <tarvo/Exceptions.h>
#include <tarvo/MultiBuffer.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>
#include <tarvo/tarvo.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace peerfuzz {

namespace {

// Appends count entries to a batch. Scalar entries use only the picked name, while array entries
// also take the picked length and offset; a type without a case of its own becomes a byte array.
void addEntries(tarvo::MultiBuffer& b, Reader& in, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        EntryArgs e = pickEntry(in);
        std::string name = e.name;
        switch (e.type) {
        case tarvo::TYPE_INT: b.addInt(name); break;
        case tarvo::TYPE_FLOAT: b.addFloat(name); break;
        case tarvo::TYPE_DOUBLE: b.addDouble(name); break;
        case tarvo::TYPE_FLOAT_ARRAY: b.addFloatArray(name, e.length, e.offset); break;
        case tarvo::TYPE_INT_ARRAY: b.addIntArray(name, e.length, e.offset); break;
        default: b.addByteArray(name, e.length, e.offset); break;
        }
    }
}

// Exercises the getters that fill a caller's buffer. The type argument picks the getter and has to
// agree with T, since the buffer is allocated as T and then cast to the getter's element type.
template <class T> void getInto(Session& s, Reader& in, unsigned char type)
{
    std::size_t length = in.u8();
    std::size_t offset = in.u8();
    std::unique_ptr<T[]> dest = exactly<T>(length, 0);
    std::size_t got;
    switch (type) {
    case tarvo::TYPE_FLOAT_ARRAY:
        got = s.x.getFloatArray("f", reinterpret_cast<float*>(dest.get()), length, offset);
        break;
    case tarvo::TYPE_INT_ARRAY: got = s.x.getIntArray("i", reinterpret_cast<int*>(dest.get()), length, offset); break;
    default: got = s.x.getByteArray("b", reinterpret_cast<unsigned char*>(dest.get()), length, offset); break;
    }
    // Fewer elements than asked for is accepted, as is zero; only a count above the buffer's
    // length breaks the rule.
    if (got > length)
        violated("a getter reported more elements than it had room for");
}

// Exercises the getters that allocate their result: get receives length by reference and returns
// an array that the unique_ptr then owns and frees with delete[].
template <class T, class Get> void getNew(Get get)
{
    // A getter that left the length unset would have 12345 elements touched below, far more than a
    // short array holds.
    std::size_t length = 12345;
    std::unique_ptr<T[]> array(get(length));
    if (array == nullptr)
        violated("an allocating getter returned null");
    // Touch every element: the array must really have length of them.
    touch(array.get(), length);
}

// The value accessors of a batch, by type.
template <class T> struct ScalarAccess {
    void (tarvo::MultiBuffer::*set)(std::size_t, T);
    T (tarvo::MultiBuffer::*get)(std::size_t) const;
    // The two reference fields differ in constness, which is also what selects the matching
    // overload when the tables below are filled.
    T& (tarvo::MultiBuffer::*ref)(std::size_t);
    const T& (tarvo::MultiBuffer::*constRef)(std::size_t) const;
};

// The copying accessors return how many elements they moved, which arrayAccess compares with the
// prediction; the pointer accessor takes no count, only index and offset.
template <class T> struct ArrayAccess {
    std::size_t (tarvo::MultiBuffer::*set)(std::size_t, const T*, std::size_t, std::size_t);
    std::size_t (tarvo::MultiBuffer::*get)(std::size_t, T*, std::size_t, std::size_t) const;
    const T* (tarvo::MultiBuffer::*pointer)(std::size_t, std::size_t) const;
};

// Runs one of four ways on a scalar entry: set then get, get alone, write through the reference
// then read through the const one, or const read alone. A wrong index or type is expected to throw
// out of here to accessObject.
template <class T> void scalarAccess(tarvo::MultiBuffer& b, const ScalarAccess<T>& a, unsigned how, std::size_t id,
                                     std::uint8_t value)
{
    // The value comes from one byte, so 0 to 255 is exact in int, float and double and the
    // read-back can be compared with plain inequality.
    T v = static_cast<T>(value);
    switch (how) {
    case 0:
        (b.*a.set)(id, v);
        if ((b.*a.get)(id) != v)
            violated("a batch value read back differs from what was set");
        break;
    case 1: (void)(b.*a.get)(id); break;
    case 2:
        (b.*a.ref)(id) = v;
        if ((b.*a.constRef)(id) != v)
            violated("a batch value written through its reference reads back differently");
        break;
    default: (void)(b.*a.constRef)(id); break;
    }
}

template <class T> void arrayAccess(tarvo::MultiBuffer& b, const ArrayAccess<T>& a, unsigned how, std::size_t id,
                                    const Expected& e, std::size_t count, std::size_t offset, std::uint8_t value)
{
    // The local buffer follows the predicted size, or count when that prediction is zero.
    std::unique_ptr<T[]> values = exactly<T>(e.buffer != 0 ? e.buffer : count, value);
    switch (how) {
    case 0:
        if ((b.*a.set)(id, values.get(), count, offset) != e.copied)
            violated("a batch array copy-in moved another number of elements");
        break;
    case 1:
        if ((b.*a.get)(id, values.get(), count, offset) != e.copied)
            violated("a batch array copy-out moved another number of elements");
        break;
    default: {
        const T* p = (b.*a.pointer)(id, offset);
        // The pointer has to be null if and only if no room is left from the offset on. With room
        // for 3 elements it must be non-null, and those 3 are then touched.
        if ((p == nullptr) != (e.room == 0))
            violated("a batch array pointer is null exactly when the offset is inside the entry");
        if (p != nullptr)
            touch(p, e.room);
        break;
    }
    }
}

const ScalarAccess<int> intAccess{&tarvo::MultiBuffer::setInt, &tarvo::MultiBuffer::getInt,
                                  &tarvo::MultiBuffer::getIntRef, &tarvo::MultiBuffer::getIntRef};
const ScalarAccess<float> floatAccess{&tarvo::MultiBuffer::setFloat, &tarvo::MultiBuffer::getFloat,
                                      &tarvo::MultiBuffer::getFloatRef, &tarvo::MultiBuffer::getFloatRef};
const ScalarAccess<double> doubleAccess{&tarvo::MultiBuffer::setDouble, &tarvo::MultiBuffer::getDouble,
                                        &tarvo::MultiBuffer::getDoubleRef, &tarvo::MultiBuffer::getDoubleRef};
// The same name is given for the copying getter and the pointer getter; the type of the field
// being initialised decides which overload is taken.
const ArrayAccess<float> floatArrayAccess{&tarvo::MultiBuffer::setFloatArray, &tarvo::MultiBuffer::getFloatArray,
                                          &tarvo::MultiBuffer::getFloatArray};
const ArrayAccess<int> intArrayAccess{&tarvo::MultiBuffer::setIntArray, &tarvo::MultiBuffer::getIntArray,
                                      &tarvo::MultiBuffer::getIntArray};
const ArrayAccess<unsigned char> byteArrayAccess{&tarvo::MultiBuffer::setByteArray,
                                                 &tarvo::MultiBuffer::getByteArray,
                                                 &tarvo::MultiBuffer::getByteArray};


// Byte arrays as text.
void stringAccess(tarvo::MultiBuffer& b, unsigned how, std::size_t id, const Expected& e, std::size_t offset,
                  std::uint8_t value)
{
    switch (how) {
    case 0: {
        std::string text = textFor(value);
        std::size_t stored = b.setString(id, text, offset);
        // Text is cut to the room left: 5 characters into room for 3 must report 3, and empty text
        // must report 0.
        if (stored != (text.empty() ? 0 : std::min(text.size(), e.room)))
            violated("a batch string was stored with another length");
        break;
    }
    case 1:
        if (b.getString(id, offset).size() > e.room)
            violated("a batch string longer than its entry");
        break;
    default:
        if (b.getStringPtr(id, offset) != reinterpret_cast<const char*>(b.getByteArray(id, offset)))
            violated("a batch string pointer differs from its byte pointer");
        break;
    }
}

// One accessor on one batch: scalars by four ways, arrays by three, byte
// arrays as text by three more. Refuses exactly a wrong index or type.
void accessObject(Session& s, Reader& in)
{
    if (s.batches.empty())
        return;
    tarvo::MultiBuffer& b = *s.batches[in.u8() % s.batches.size()];
    unsigned kind = in.u8() % 24;
    // The modulus is one more than the entry count, so one index just past the end is possible.
    // With 3 entries id runs from 0 to 3 and 3 is invalid; an empty batch gives only the invalid
    // 0.
    std::size_t id = in.u8() % (b.getDataRefCount() + 1);
    std::size_t count = in.u8() % 12;
    std::size_t offset = in.u8() % 12;
    std::uint8_t value = in.u8();

    unsigned char type = accessorType(kind);
    bool valid = id < b.getDataRefCount();
    // The entry's type and length are looked up only for a valid index; otherwise the prediction
    // is made without touching the batch's entries.
    Expected e = valid ? expect(true, b.getDataRef(id).type, b.getDataRef(id).length, type, count, offset)
                       : expect(false, 0, 0, type, count, offset);
    try {
        // Scalars take four kinds per type and arrays three. Kind 6 is a float with way 2, the
        // write through a reference; kind 16 is an int array with way (16 - 12) % 3 = 1, the
        // copy-out; 21 to 23 are the text ways.
        if (kind < 4)
            scalarAccess(b, intAccess, kind % 4, id, value);
        else if (kind < 8)
            scalarAccess(b, floatAccess, kind % 4, id, value);
        else if (kind < 12)
            scalarAccess(b, doubleAccess, kind % 4, id, value);
        else if (kind < 15)
            arrayAccess(b, floatArrayAccess, (kind - 12) % 3, id, e, count, offset, value);
        else if (kind < 18)
            arrayAccess(b, intArrayAccess, (kind - 12) % 3, id, e, count, offset, value);
        else if (kind < 21)
            arrayAccess(b, byteArrayAccess, (kind - 12) % 3, id, e, count, offset, value);
        else
            stringAccess(b, kind - 21, id, e, offset, value);
        // Reached only when the accessor did not throw, so the prediction must have allowed the
        // call.
        if (!e.typeMatches)
            violated("an accessor took a wrong index or type");
        if (!b.isFinalized())
            violated("an accessor left its batch without a value buffer");
    } catch (const tarvo::InvalidIDException&) {
        if (e.validID)
            violated("an accessor refused a valid index");
    } catch (const tarvo::TypeMismatchException&) {
        // A type mismatch is accepted only for a valid index whose type really differs. A bad
        // index therefore has to be reported as such, even if the type would be wrong too.
        if (!e.validID || e.typeMatches)
            violated("an accessor refused the right type");
    }
}

// Runs one operation of the object interface; returns whether it always
// talks to the plugin (so that a failed stream must make it throw).
bool runObject(Session& s, Reader& in, unsigned op)
{
    tarvo::XPlane& x = s.x;
    // Operations 0 to 23 make one request each and return true. 24 and 25 create batches, 26 to 29
    // act on an existing one after the switch, 30 reconnects and 31 uses an accessor.
    switch (op) {
    case 0: x.getInt(pickName(in)); return true;
    case 1: x.getFloat(pickName(in)); return true;
    case 2: x.getDouble(pickName(in)); return true;
    case 3: getInto<float>(s, in, tarvo::TYPE_FLOAT_ARRAY); return true;
    case 4: getInto<int>(s, in, tarvo::TYPE_INT_ARRAY); return true;
    case 5: getInto<unsigned char>(s, in, tarvo::TYPE_BYTE_ARRAY); return true;
    case 6: {
        std::size_t offset = in.u8();
        getNew<float>([&](std::size_t& n) { return x.getFloatArray("f", n, offset); });
        return true;
    }
    case 7: {
        std::size_t offset = in.u8();
        getNew<int>([&](std::size_t& n) { return x.getIntArray("i", n, offset); });
        return true;
    }
    case 8: {
        std::size_t offset = in.u8();
        getNew<unsigned char>([&](std::size_t& n) { return x.getByteArray("b", n, offset); });
        return true;
    }
    case 9: x.getString("s", in.u8()); return true;
    case 10: x.setInt(pickName(in), static_cast<int>(in.u16())); return true;
    case 11: x.setFloat(pickName(in), static_cast<float>(in.u8())); return true;
    case 12: x.setDouble(pickName(in), static_cast<double>(in.u8())); return true;
    case 13:
    case 14:
    case 15: {
        std::size_t length = in.u8();
        std::size_t offset = in.u8();
        // The extra element keeps the vector non-empty when length is 0, so data() still points at
        // real storage.
        std::vector<std::uint32_t> values(length + 1, 0x3F800000u);
        if (op == 13)
            x.setFloatArray("f", reinterpret_cast<const float*>(values.data()), length, offset);
        else if (op == 14)
            x.setIntArray("i", reinterpret_cast<const int*>(values.data()), length, offset);
        else
            x.setByteArray("b", reinterpret_cast<const unsigned char*>(values.data()), length, offset);
        return true;
    }
    case 16: x.setString("s", names[in.u8() % 4], in.u8() % 40, in.u8()); return true;
    case 17: {
        int a = 0, b = 0, c = 0;
        x.getVersions(a, b, c);
        return true;
    }
    case 18: x.reloadPlugins(); return true;
    case 19: x.saveSituation(pickName(in)); return true;
    case 20: x.showMessage(pickName(in), 2.5f); return true;
    case 21: {
        std::size_t length = in.u8() % 16;
        std::vector<unsigned short> codes(length + 1, 0x1234);
        x.registerHotkeys(codes.data(), length);
        return true;
    }
    case 22: {
        std::size_t length = in.u8();
        std::unique_ptr<unsigned char[]> states(new unsigned char[length == 0 ? 1 : length]);
        x.queryHotkeys(states.get(), length);
        return true;
    }
    case 23: x.unregisterHotkeys(); return true;
    case 30:
        // A new connection: registered batches register again inside the
        // connect, and whatever that raises passes out of it.
        x.disconnect();
        // Cleared before connecting, so that an IOException from the new connection is recorded as
        // a fresh failure instead of being compared with the old connection's code.
        s.failed = false;
        x.connectLocal(s.channel);
        if (!x.isConnected())
            violated("connect returned without a connection");
        return false;
    case 31: accessObject(s, in); return false;
    case 24:
    case 25: {
        // A new batch; at most a few live at once.
        if (s.batches.size() >= 4)
            return false;
        // The casts give both branches the common base type, which the conditional needs to yield
        // one reference.
        tarvo::MultiBuffer& b = op == 24 ? static_cast<tarvo::MultiBuffer&>(x.createMultiGetter())
                                         : static_cast<tarvo::MultiBuffer&>(x.createMultiSetter());
        // Recorded before entries are added, so the batch stays known to the session if adding one
        // throws.
        s.batches.push_back(&b);
        addEntries(b, in, in.u8() % 6);
        return false;
    }
    default: break;
    }
    // Without a batch nothing is sent, so even the execute operation returns false here and a
    // failed stream is not expected to throw.
    if (s.batches.empty())
        return false;
    std::size_t which = in.u8() % s.batches.size();
    tarvo::MultiBuffer& b = *s.batches[which];
    switch (op) {
    // Returns false because success on a failed stream is not treated as a violation for
    // registration; execute below returns true and is held to it.
    case 26: b.registerInXPlane(); return false;
    case 27: b.execute(); return true;
    case 28:
        if (in.u8() & 1) {
            b.unregisterFromXPlane();
        } else {
            addEntries(b, in, 1);
        }
        return false;
    default:
        // Deleting a registered batch sends its unregistration and swallows
        // whatever goes wrong.
        s.batches.erase(s.batches.begin() + static_cast<std::ptrdiff_t>(which));
        // The pointer leaves the list first so no later operation can pick the deleted batch; b
        // refers to the batch itself, not to the list's element, and stays usable for the call.
        // The flag lets runObjectChecked accept a failure that first shows in checkStream.
        s.mayHaveFailedQuietly = true;
        if (!x.destroyMultiBuffer(b))
            violated("a batch of this connection was refused");
        return false;
    }
}


} // namespace

// Keeps the rule that a stream failure is permanent until reconnection. If a request fails with
// code 32, failed and failure = 32 are stored; later requests that always send must then throw
// IOException with 32, and checkStream must do the same.
void runObjectChecked(Session& s, Reader& in, unsigned op)
{
    bool alwaysSends = false;
    try {
        alwaysSends = runObject(s, in, op);
        TRACE("  ok\n");
        if (s.failed && alwaysSends)
            violated("a request on a failed stream did not throw");
    } catch (const tarvo::IOException& e) {
        if (s.failed && e.getErrorCode() != s.failure)
            violated("a failed stream changed its error code");
        if (e.getErrorCode() == 0)
            violated("IOException without an error code");
        s.failed = true;
        s.failure = e.getErrorCode();
        TRACE("  %s\n", e.what());
    } catch (const tarvo::ProtocolException& e) {
        // A protocol result needs an answer read from the stream, which a failed stream can no
        // longer give.
        if (s.failed)
            violated("a failed stream gave a protocol result");
        checkProtocolCode(e.getErrorCode(), e.hasParameter());
        TRACE("  %s\n", e.what());
    } catch (const tarvo::NotConnectedException&) {
        violated("not connected while connected");
    } catch (const tarvo::Exception& e) {
        // Handlers are tried in order, so this general one has to stay after the specific ones.
        // Index and type errors from accessors are already handled in accessObject.
        violated(e.what());
    }
    // The stream's state agrees with what the operations said.
    try {
        s.x.checkStream();
        if (s.failed)
            violated("checkStream passed on a failed stream");
    } catch (const tarvo::IOException& e) {
        // Adopts a failure that the operation may have swallowed, after which the comparison below
        // holds. Without the flag, a failure first seen here is a violation; if the stream had
        // already failed, the code must still be the recorded one.
        if (!s.failed && s.mayHaveFailedQuietly) {
            s.failed = true;
            s.failure = e.getErrorCode();
        }
        if (!s.failed || e.getErrorCode() != s.failure)
            violated("checkStream failed where no operation did");
    }
    // The allowance covers one operation only; left set, it would excuse a later operation that
    // hid its failure.
    s.mayHaveFailedQuietly = false;
}

} // namespace peerfuzz
