/*
 * Lays out a batch of datarefs in one value buffer, gives typed access to it and manages the
 * batch's registration with the plugin. Adding an entry fixes its byte position and drops the
 * buffer, the spans and the encoded requests; the accessors, registration and execution bring the
 * buffer back through finalize(). The request bytes are encoded on first use and kept until the
 * next add. execute() then picks the registered or the unregistered exchange, which the derived
 * classes supply, and renews an ID that is stale or belongs to an earlier connection.
 */
#include <tarvo/MultiBuffer.h>

#include <tarvo/Exceptions.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>
#include "detail/Wire.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace tarvo {

using namespace detail;

// ---- entries -------------------------------------------------------------------

bool MultiBuffer::DataRef::isArray() const { return isArrayType(type); }

std::size_t MultiBuffer::DataRef::getSize() const
{
    // Scalars keep length 0, so they need their own branch. For arrays add() has bounded the
    // length, so the product cannot overflow.
    return isArray() ? elementSize(type) * length : elementSize(type);
}

// The two command bytes are kept as fields so that registering and unregistering need no virtual
// call; the destructor depends on that.
MultiBuffer::MultiBuffer(XPlane& x, unsigned char reg, unsigned char unreg)
    : xplane(x), registerCommand(reg), unregisterCommand(unreg)
{
}

// The derived part is already gone here, so nothing virtual may be called on this path. The XPlane
// must still be alive, as its connection count is read for a registered batch.
MultiBuffer::~MultiBuffer() { unregisterSafelyFromXPlane(); }

// Everything derived from dataRefs goes together: a kept span or encoded request would describe
// the old entry list. Pointers and references handed out by the accessors dangle from here on.
void MultiBuffer::unfinalize()
{
    data.reset();
    spans.clear();
    specification = Encoded();
    specificationWithValues = Encoded();
}

std::size_t MultiBuffer::add(const std::string& name, unsigned char type, std::size_t length,
                             std::size_t offset, std::size_t alignment)
{
    // Runs before the size check, so an add that throws has already discarded the values.
    unfinalize();
    std::size_t start = 0;
    if (!dataRefs.empty()) {
        const DataRef& last = dataRefs.back();
        start = last.dataOffset + last.getSize();
        // Rounds up to the next multiple of alignment: after a lone int, which ends at 4, a double
        // starts at (4 + 7) / 8 * 8 = 8, while a float stays at 4.
        start = (start + alignment - 1) / alignment * alignment;
    }
    // An area whose end cannot be represented would make the value buffer
    // smaller than the entries that index into it.
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / 2;
    // Dividing the remaining room avoids the overflow that multiplying length first could cause.
    // Keeping to half the range also leaves space for the rounding above and for a scalar's size.
    if (start > limit || (isArrayType(type) && length > (limit - start) / elementSize(type)))
        throw std::length_error("tarvo: batch entry too large for a value buffer");

    DataRef ref{name, type, length, offset, start};
    dataRefs.push_back(std::move(ref));
    // The entry is still accepted and usable locally; requireSendable() refuses the batch later.
    // The flag is never cleared, since entries cannot be removed.
    if (length > maxWireCount || offset > maxWireCount)
        unsendable = true;
    if (registrationID >= 0)
        definitionChanged = true;
    return dataRefs.size() - 1;
}

// Scalars pass length and offset 0; the last argument is the alignment that lets the accessors
// refer to the value in place.
std::size_t MultiBuffer::addInt(const std::string& name) { return add(name, TYPE_INT, 0, 0, 4); }
std::size_t MultiBuffer::addFloat(const std::string& name) { return add(name, TYPE_FLOAT, 0, 0, 4); }
std::size_t MultiBuffer::addDouble(const std::string& name) { return add(name, TYPE_DOUBLE, 0, 0, 8); }

std::size_t MultiBuffer::addFloatArray(const std::string& name, std::size_t length, std::size_t offset)
{
    return add(name, TYPE_FLOAT_ARRAY, length, offset, 4);
}

std::size_t MultiBuffer::addIntArray(const std::string& name, std::size_t length, std::size_t offset)
{
    return add(name, TYPE_INT_ARRAY, length, offset, 4);
}

std::size_t MultiBuffer::addByteArray(const std::string& name, std::size_t length, std::size_t offset)
{
    return add(name, TYPE_BYTE_ARRAY, length, offset, 1);
}

// Const because reading accessors call it too; the buffer and spans are mutable for that. A
// non-null data marks both as built, so repeated calls return at once.
bool MultiBuffer::finalize() const
{
    if (data)
        return true;
    if (dataRefs.empty())
        return false;
    std::vector<Span> blocks;
    for (std::size_t i = 0; i < dataRefs.size(); ++i) {
        const DataRef& ref = dataRefs[i];
        bool array = isArrayType(ref.type);
        std::size_t end = ref.dataOffset + ref.getSize();
        // Scalars merge only where no padding lies between them. Int, float, double end at 4, 8
        // and 16 and form one span; int, double leaves a gap from 4 to 8 and gives two.
        if (!array && !blocks.empty() && !blocks.back().array && blocks.back().end == ref.dataOffset)
            blocks.back().end = end;
        else
            blocks.push_back(Span{i, ref.dataOffset, end, array});
    }
    const DataRef& last = dataRefs.back();
    std::size_t size = last.dataOffset + last.getSize();
    // The trailing parentheses zero the buffer, so a value never set reads as 0. With zero-length
    // arrays alone the size is 0, yet new[] still returns a non-null pointer and the batch counts
    // as finalized.
    data.reset(new unsigned char[size]());
    // Swapped in after the allocation, so a failed allocation leaves data null and the next call
    // builds both again.
    spans.swap(blocks);
    return true;
}

const MultiBuffer::DataRef& MultiBuffer::getDataRef(std::size_t datarefID) const
{
    if (datarefID >= dataRefs.size())
        throw InvalidIDException();
    return dataRefs[datarefID];
}

const MultiBuffer::DataRef& MultiBuffer::getDataRef(std::size_t datarefID, unsigned char type) const
{
    const DataRef& ref = getDataRef(datarefID);
    // The codes must be equal, not just the element sizes: a float array cannot be read as an int
    // array, though both use 4 bytes.
    if (ref.type != type)
        throw TypeMismatchException();
    return ref;
}

// ---- scalar accessors ------------------------------------------------------------

#define TARVO_SCALAR_ACCESSORS(Name, T, code)                                                  \
    void MultiBuffer::set##Name(std::size_t id, T value) { get##Name##Ref(id) = value; }     \
    T MultiBuffer::get##Name(std::size_t id) const { return get##Name##Ref(id); }            \
    T& MultiBuffer::get##Name##Ref(std::size_t id)                                           \
    {                                                                                        \
        const DataRef& ref = getDataRef(id, code);                                           \
        finalize();                                                                          \
        return *reinterpret_cast<T*>(area(ref));                                             \
    }                                                                                        \
    const T& MultiBuffer::get##Name##Ref(std::size_t id) const                               \
    {                                                                                        \
        const DataRef& ref = getDataRef(id, code);                                           \
        finalize();                                                                          \
        return *reinterpret_cast<const T*>(area(ref));                                       \
    }

// The setter and getter both go through the reference accessors, so the index and type are checked
// before a buffer is allocated. A returned reference holds until the next add.
TARVO_SCALAR_ACCESSORS(Int, int, TYPE_INT)
TARVO_SCALAR_ACCESSORS(Float, float, TYPE_FLOAT)
TARVO_SCALAR_ACCESSORS(Double, double, TYPE_DOUBLE)

#undef TARVO_SCALAR_ACCESSORS

// ---- array accessors -------------------------------------------------------------

namespace {
// Elements a copy moves: zero or too many means all from offset on.
std::size_t clip(const MultiBuffer::DataRef& ref, std::size_t count, std::size_t offset)
{
    // Tested first because the subtraction below would wrap around. For length 10 and offset 4 the
    // room is 6: counts 0 and 9 both give 6, count 3 gives 3.
    if (offset >= ref.length)
        return 0;
    std::size_t room = ref.length - offset;
    return count == 0 || count > room ? room : count;
}
} // namespace

std::size_t MultiBuffer::copyIn(std::size_t id, unsigned char type, const void* values, std::size_t count,
                                std::size_t offset)
{
    const DataRef& ref = getDataRef(id, type);
    std::size_t n = clip(ref, count, offset);
    // Checked with the clipped count, the number of elements that will really be moved, rather
    // than with the caller's count.
    requireBuffer(values, n, "array values");
    finalize();
    // memcpy must not be given a null pointer even for zero bytes, so an empty copy skips it.
    if (n != 0)
        std::memcpy(area(ref) + offset * elementSize(type), values, n * elementSize(type));
    return n;
}

std::size_t MultiBuffer::copyOut(std::size_t id, unsigned char type, void* values, std::size_t count,
                                 std::size_t offset) const
{
    const DataRef& ref = getDataRef(id, type);
    // A zero count means the whole rest of the entry, so a null pointer with
    // it would still be written through.
    std::size_t n = clip(ref, count, offset);
    requireBuffer(values, n, "array destination");
    finalize();
    if (n != 0)
        std::memcpy(values, area(ref) + offset * elementSize(type), n * elementSize(type));
    return n;
}

const unsigned char* MultiBuffer::pointerTo(std::size_t id, unsigned char type, std::size_t offset) const
{
    const DataRef& ref = getDataRef(id, type);
    finalize();
    // An offset at or past the end gives null, so a zero-length entry never yields a pointer.
    // Otherwise the pointer leads into the value buffer and holds until the next add.
    if (offset >= ref.length)
        return nullptr;
    return area(ref) + offset * elementSize(type);
}

std::size_t MultiBuffer::setFloatArray(std::size_t id, const float* values, std::size_t count, std::size_t offset)
{
    return copyIn(id, TYPE_FLOAT_ARRAY, values, count, offset);
}
std::size_t MultiBuffer::getFloatArray(std::size_t id, float* values, std::size_t count, std::size_t offset) const
{
    return copyOut(id, TYPE_FLOAT_ARRAY, values, count, offset);
}
const float* MultiBuffer::getFloatArray(std::size_t id, std::size_t offset) const
{
    return reinterpret_cast<const float*>(pointerTo(id, TYPE_FLOAT_ARRAY, offset));
}

std::size_t MultiBuffer::setIntArray(std::size_t id, const int* values, std::size_t count, std::size_t offset)
{
    return copyIn(id, TYPE_INT_ARRAY, values, count, offset);
}
std::size_t MultiBuffer::getIntArray(std::size_t id, int* values, std::size_t count, std::size_t offset) const
{
    return copyOut(id, TYPE_INT_ARRAY, values, count, offset);
}
const int* MultiBuffer::getIntArray(std::size_t id, std::size_t offset) const
{
    return reinterpret_cast<const int*>(pointerTo(id, TYPE_INT_ARRAY, offset));
}

std::size_t MultiBuffer::setByteArray(std::size_t id, const unsigned char* values, std::size_t count,
                                      std::size_t offset)
{
    return copyIn(id, TYPE_BYTE_ARRAY, values, count, offset);
}
std::size_t MultiBuffer::getByteArray(std::size_t id, unsigned char* values, std::size_t count,
                                      std::size_t offset) const
{
    return copyOut(id, TYPE_BYTE_ARRAY, values, count, offset);
}
const unsigned char* MultiBuffer::getByteArray(std::size_t id, std::size_t offset) const
{
    return pointerTo(id, TYPE_BYTE_ARRAY, offset);
}

// Copies the text's own bytes without a terminating zero and cuts what does not fit. Bytes of the
// entry beyond the copied text keep their values.
std::size_t MultiBuffer::setString(std::size_t id, const std::string& value, std::size_t offset)
{
    const DataRef& ref = getDataRef(id, TYPE_BYTE_ARRAY);
    finalize();
    // Unlike a zero count, an empty text copies nothing.
    if (value.empty())
        return 0;
    std::size_t n = clip(ref, value.size(), offset);
    if (n != 0)
        std::memcpy(area(ref) + offset, value.data(), n);
    return n;
}

std::string MultiBuffer::getString(std::size_t id, std::size_t offset) const
{
    const DataRef& ref = getDataRef(id, TYPE_BYTE_ARRAY);
    finalize();
    if (offset >= ref.length)
        return std::string();
    const char* start = reinterpret_cast<const char*>(area(ref) + offset);
    std::size_t room = ref.length - offset;
    // The search is bounded by the entry, so a text that fills it without a zero byte is returned
    // whole instead of running into the next area.
    const void* zero = std::memchr(start, 0, room);
    return std::string(start, zero != nullptr ? static_cast<const char*>(zero) - start : room);
}

const char* MultiBuffer::getStringPtr(std::size_t id, std::size_t offset) const
{
    return reinterpret_cast<const char*>(getByteArray(id, offset));
}

// ---- registration and execution ------------------------------------------------------

void MultiBuffer::requireSendable() const
{
    if (unsendable || dataRefs.size() > maxWireCount)
        throw std::out_of_range("tarvo: batch length, offset or entry count does not fit the 32-bit wire field");
}

namespace {
void append(std::vector<unsigned char>& out, const void* bytes, std::size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    out.insert(out.end(), p, p + length);
}

// Appends the count as 4 bytes in the machine's own byte order. The cast loses nothing because the
// callers of encoded() run requireSendable() first.
void appendCount(std::vector<unsigned char>& out, std::size_t count)
{
    std::int32_t v = static_cast<std::int32_t>(count);
    append(out, &v, 4);
}
} // namespace

MultiBuffer::Encoded& MultiBuffer::encoded(bool withValues) const
{
    Encoded& e = withValues ? specificationWithValues : specification;
    // A finished encoding holds at least the command byte and the count, so an empty vector means
    // not yet built.
    if (!e.bytes.empty())
        return e;
    e.bytes.push_back(0); // the command byte, set by the sender
    appendCount(e.bytes, dataRefs.size());
    for (const DataRef& ref : dataRefs) {
        unsigned char prefix[nubo::io::DataStream::maxLengthBytes];
        append(e.bytes, prefix, nubo::io::DataStream::encodeLength(ref.name.size(), prefix));
        append(e.bytes, ref.name.data(), ref.name.size());
        e.bytes.push_back(ref.type);
        if (isArrayType(ref.type)) {
            appendCount(e.bytes, ref.length);
            appendCount(e.bytes, ref.offset);
        }
        if (withValues) {
            // Records positions, not pointers, because the vector may move as later entries are
            // appended. The room added below is zeros until MultiSetter copies the current values
            // in before a send.
            e.values.push_back({e.bytes.size(), ref.dataOffset, ref.getSize()});
            e.bytes.resize(e.bytes.size() + ref.getSize());
        }
    }
    return e;
}

void MultiBuffer::writeSpec(unsigned char command) const
{
    requireSendable();
    xplane.checkStream();
    Encoded& spec = encoded(false);
    // The cached bytes serve both registration and an unregistered read, so the command is stamped
    // again on each call.
    spec.bytes[0] = command;
    nubo::io::DataStream& s = *xplane.stream;
    s.write(spec.bytes.data(), spec.bytes.size());
    s.flush();
    xplane.checkResult(true);
}

void MultiBuffer::registerInXPlane()
{
    // An ID of an earlier connection names nothing here: register now, so
    // that a refusal surfaces with this call.
    if (registeredBefore()) {
        reregisterInXPlane();
        return;
    }
    // Refused before a value buffer is allocated for it.
    if (registrationID < 0)
        requireSendable();
    // An empty batch is left unregistered without an error.
    if (!finalize())
        return;
    // Already registered on this connection. Entries added since are not sent here;
    // definitionChanged stays set and execute() renews the registration.
    if (registrationID >= 0)
        return;
    xplane.checkStream();
    writeSpec(registerCommand);
    std::int32_t id = -1;
    xplane.stream->read(&id, 4);
    xplane.checkStream();
    // Stored after the stream check, so if that throws the batch stays unregistered. registeredOn
    // ties the ID to this connection, and the plugin's layout now matches dataRefs.
    registrationID = id;
    registeredOn = xplane.connection;
    definitionChanged = false;
}

bool MultiBuffer::registeredBefore() const { return registrationID >= 0 && registeredOn != xplane.connection; }

void MultiBuffer::unregisterFromXPlane()
{
    if (registrationID < 0)
        return;
    if (registeredBefore()) {
        // The plugin forgot it with the connection that issued it.
        registrationID = -1;
        return;
    }
    xplane.checkStream();
    nubo::io::DataStream& s = *xplane.stream;
    putU8(s, unregisterCommand);
    putI32(s, registrationID);
    s.flush();
    xplane.checkResult(false);
    // Cleared last: if a step above throws, the ID is kept and the caller may try again.
    registrationID = -1;
}

bool MultiBuffer::unregisterSafelyFromXPlane() noexcept
{
    if (registrationID < 0)
        return true;
    try {
        unregisterFromXPlane();
        return true;
    } catch (...) {
        // Gives up the ID even though the plugin may still hold it, so that no later call tries to
        // unregister it again.
        registrationID = -1;
        return false;
    }
}

// Local only: nothing is sent to the plugin.
void MultiBuffer::forgetRegistration() { registrationID = -1; }

void MultiBuffer::reregisterInXPlane()
{
    std::int32_t previous = registrationID;
    std::uint64_t previousOn = registeredOn;
    if (previous < 0)
        return;
    // Also ends the mutual call: registerInXPlane() comes here for an ID of an earlier connection,
    // and with -1 its registeredBefore() test is false on the way back.
    registrationID = -1;
    try {
        registerInXPlane();
    } catch (...) {
        // Still registered, so that the next connect tries again; the old
        // ID itself is never sent on this connection.
        registrationID = previous;
        registeredOn = previousOn;
        throw;
    }
}

void MultiBuffer::execute()
{
    // Refused before anything is sent or a value buffer allocated for it.
    requireSendable();
    if (registeredBefore()) {
        // Registered on this connection first; a refusal executes nothing.
        reregisterInXPlane();
        // Still negative if the plugin answered with a negative ID; the values then travel with
        // the full specification.
        if (registrationID >= 0)
            doExecute();
        else
            doExecuteUnregistered();
        return;
    }
    // Both tests are needed: after an add, a mere setInt() builds the buffer again, so data is set
    // while the plugin still knows the old layout.
    if (registrationID >= 0 && (!data || definitionChanged)) {
        // The plugin's layout for this ID lacks what was added since.
        unregisterFromXPlane();
        // If this throws, the old ID is already gone, and the next execute() takes the
        // unregistered path.
        registerInXPlane();
        if (registrationID >= 0)
            doExecute();
        else
            doExecuteUnregistered();
        return;
    }
    if (registrationID >= 0) {
        doExecute();
        return;
    }
    // The unregistered exchange uses data and spans directly, so they must exist first. An empty
    // batch gets no buffer and has an entry count of 0.
    finalize();
    doExecuteUnregistered();
}

} // namespace tarvo
