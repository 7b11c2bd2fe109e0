/*
 * Exposes the object interface as plain functions that name connections and batches by integer
 * handles. A typical call looks its handle up in one of two static tables, runs a small lambda on
 * the object found and turns an exception into a failure value, -1 or null. Failures of simulator
 * work are kept in the Connection for tarvo_get_last_error, while those of the connect functions
 * go to a per-thread record, because no handle exists yet. The tables take no lock, so a call that
 * adds or drops handles must not overlap with another use of the same table.
 */
#include <tarvo/tarvo.h>

#include "client/detail/Arguments.h"
#include "detail/Connection.h"

#include <tarvo/MultiBuffer.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/XPlane.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

// The buffer table first, the connection table second: at unload their
// storage goes in the reverse order. Objects still listed are left alone.
TARVO_FLAT_SLOT_STORAGE(tarvo::MultiBuffer*);
// Both definitions have to stand before the functions below: an explicit specialisation must
// precede the first use that would instantiate the member implicitly.
TARVO_FLAT_SLOT_STORAGE(tarvoflat::Connection*);

namespace {

using tarvo::MultiBuffer;
using tarvoflat::BufferTable;
using tarvoflat::Connection;
using tarvoflat::ConnectionTable;

// The exception barrier of every entry point that records failures.
template <class R, class Op> R guarded(Connection& connection, R failure, Op&& op) noexcept
{
    // R is deduced from the failure value alone. A plain -1 makes it int and a plain nullptr makes
    // it std::nullptr_t, which is why callers returning tarvo_count_t or a pointer spell R out.
    try {
        return op();
    } catch (...) {
        // The exception is not passed as an argument, so it is reachable only as the current one,
        // and this call must stay inside the handler. Success does not clear an older error here:
        // callers look at the result first and ask for the last error only after a failure.
        connection.handleException();
        return failure;
    }
}

// For operations that report no failure of their own (only memory can run
// out): nothing to record, but nothing may escape either.
template <class R, class Op> R unrecorded(R failure, Op&& op) noexcept
{
    // The older last error of a connection stays as it was when this path fails, so it must not be
    // read as the reason.
    try {
        return op();
    } catch (...) {
        return failure;
    }
}

// Entry for work on a connection. An unknown handle gives the failure value with nothing recorded,
// as there is no record to write to; tarvo_get_last_error answers -1 for the same handle.
template <class R, class Op> R onConnection(int connectionID, R failure, Op&& op) noexcept
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    if (connection == nullptr)
        return failure;
    // The lambda names R as its return type, so an int result of op is converted here and guarded
    // sees one type for success and failure.
    return guarded(*connection, failure, [&]() -> R { return op(*connection); });
}

// Every batch of this interface was created through a record.
// Connected with a stream that has not failed.
bool healthy(const Connection& connection) { return connection.isConnected() && !connection.hasFailed(); }

// The downcast is unchecked. It relies on BufferTable being filled by createBuffer alone, which
// takes its batches from a Connection and never from a bare XPlane. A batch made any other way
// must not be put in the table.
Connection& ownerOf(MultiBuffer& buffer) { return static_cast<Connection&>(buffer.getXPlane()); }

// Entry for batch work that talks to the simulator or reads and writes values. The caller passes
// only the batch handle, yet a failure lands in the owning connection, so it is queried with the
// connection handle.
template <class R, class Op> R onBuffer(int bufferID, R failure, Op&& op) noexcept
{
    MultiBuffer* buffer = BufferTable::getValue(bufferID);
    if (buffer == nullptr)
        return failure;
    return guarded(ownerOf(*buffer), failure, [&]() -> R { return op(*buffer); });
}

// Counterpart of onBuffer for defining a batch: same lookup, but the owner is not needed because
// nothing is written to it.
template <class R, class Op> R onBufferUnrecorded(int bufferID, R failure, Op&& op) noexcept
{
    MultiBuffer* buffer = BufferTable::getValue(bufferID);
    if (buffer == nullptr)
        return failure;
    return unrecorded(failure, [&]() -> R { return op(*buffer); });
}

// Why the calling thread's last connect function failed. Plain storage, so
// that no thread's exit runs code of this library.
struct ConnectError {
    // TARVO_ERROR_NONE before the first attempt on this thread and again after each successful
    // one.
    std::int32_t code;
    std::int32_t subCode;
    // A fixed array instead of std::string keeps the type free of a destructor. Longer messages
    // are cut to 255 characters and the terminator.
    char text[256];
};
// Each thread starts with its own copy, so a failed connect on one thread is invisible to the
// error queries of another.
thread_local ConnectError lastConnectError = {TARVO_ERROR_NONE, 0, {0}};

void recordConnectError(const tarvoflat::ErrorRecord& e) noexcept
{
    // Copied member by member into the thread's storage, so the text outlives the record that
    // described the exception.
    lastConnectError.code = e.code;
    lastConnectError.subCode = e.subCode;
    // The text goes through "%s" because a message may itself contain percent signs. snprintf
    // terminates the result even when it has to cut it.
    std::snprintf(lastConnectError.text, sizeof lastConnectError.text, "%s", e.text);
}

// A record enters the table only once connected, so a failed attempt never
// consumes a handle.
template <class Open> int openConnection(Open&& open) noexcept
{
    // Declared outside the try block so that the handler can delete it. It is still null if the
    // allocation itself fails, and deleting null does nothing.
    Connection* connection = nullptr;
    try {
        connection = new Connection;
        // open does all the work that may fail: argument checks, time limit and the connection
        // itself. An exception from any of them skips the table.
        open(*connection);
        // Growing the table can run out of memory. The handler then deletes a record that was
        // already connected, and no handle refers to it.
        int handle = ConnectionTable::addValue(connection);
        // Cleared only on success, after the last step that can throw, so an earlier failure on
        // this thread is not mistaken for the outcome of this call.
        lastConnectError = ConnectError{TARVO_ERROR_NONE, 0, {0}};
        return handle;
    } catch (...) {
        // Described before the record is deleted and while the exception is still the current one,
        // since describeCurrentException gets no other access to it.
        recordConnectError(tarvoflat::describeCurrentException());
        delete connection;
        return -1;
    }
}

// milliseconds is the time limit the record gets before connecting; 0 for
// none, negative refused by setTimeout.
int openTCP(const char* address, unsigned short port, int milliseconds = 0) noexcept
{
    // The checks run inside the lambda, so a bad address or a negative limit is recorded like a
    // failed connection. requireText comes first because a std::string must not be built from a
    // null pointer, and the limit is set before connecting so that it covers the connection
    // attempt.
    return openConnection([&](Connection& c) {
        tarvo::detail::requireText(address, "address");
        c.setTimeout(std::chrono::milliseconds(milliseconds));
        c.connectTCP(std::string(address), port);
    });
}

int openLocal(const char* channelName, int milliseconds = 0) noexcept
{
    return openConnection([&](Connection& c) {
        // Must precede the test for an empty name, which reads the first character.
        tarvo::detail::requireText(channelName, "channel name");
        // An empty name is no channel anyone serves; on Linux it would even
        // ask for an automatically chosen one.
        if (*channelName == '\0')
            throw std::invalid_argument("tarvo: channel name is empty");
        c.setTimeout(std::chrono::milliseconds(milliseconds));
        c.connectLocal(std::string(channelName));
    });
}

template <class Create> int createBuffer(int connectionID, Create&& create) noexcept
{
    // A failure here is told by -1 alone: no last error is written to the connection, not even
    // when creating the batch throws.
    Connection* connection = ConnectionTable::getValue(connectionID);
    if (connection == nullptr)
        return -1;
    // These two variables tell the handler how far the work got. Null and -1 mean nothing was
    // created; a batch with -1 means the table could not grow; a batch with a handle of 0 or more
    // means the insertion into multiBufferIDs failed.
    MultiBuffer* buffer = nullptr;
    int bufferID = -1;
    try {
        buffer = &create(*connection);
        bufferID = BufferTable::addValue(buffer);
        // The connection keeps the handles of its own batches, beside the objects themselves.
        // tarvo_multi_destroy_buffer has to keep this set and the table in step.
        connection->multiBufferIDs.insert(bufferID);
        return bufferID;
    } catch (...) {
        // Out of memory half-way: undo what was done.
        if (bufferID >= 0)
            BufferTable::clearValue(bufferID);
        // Comes after the handle is released, so the table never lists a batch that is already
        // gone.
        if (buffer != nullptr)
            connection->destroyMultiBuffer(*buffer);
        return -1;
    }
}

// Shared by the functions that define a batch entry. A null name, an unknown handle and an
// exception all give -1, with no last error to tell them apart.
template <class Add> tarvo_count_t addEntry(int bufferID, const char* name, Add&& add) noexcept
{
    if (name == nullptr)
        return -1;
    // The name is copied to a std::string inside the barrier, so running out of memory during the
    // copy is caught too. The null test above has to come before it.
    return onBufferUnrecorded<tarvo_count_t>(
        bufferID, -1, [&](MultiBuffer& b) { return static_cast<tarvo_count_t>(add(b, std::string(name))); });
}

} // namespace

// ---- connections and last error -------------------------------------------------

int tarvo_connect(void)
{
    // Sets no time limit, unlike the TCP and local variants, which pass 0 explicitly when the
    // caller gives none.
    return openConnection([](Connection& c) { c.connect(); });
}

int tarvo_connect_local(const char* channelName) { return openLocal(channelName); }

int tarvo_connect_tcp(const char* address) { return openTCP(address, tarvo::XPlane::defaultTCPPort); }

int tarvo_connect_tcp_port(const char* address, unsigned short port) { return openTCP(address, port); }

// The limit goes on unchecked to setTimeout, so a negative one ends as a failed connect with its
// reason in the thread's record. tarvo_set_timeout refuses the same value itself and records
// nothing.
int tarvo_connect_tcp_port_timeout(const char* address, unsigned short port, int milliseconds)
{
    return openTCP(address, port, milliseconds);
}

int tarvo_connect_local_timeout(const char* channelName, int milliseconds)
{
    return openLocal(channelName, milliseconds);
}

// Refers to the calling thread only, and has to be asked on the thread that made the failed
// attempt. subCode may be null.
int tarvo_get_last_connect_error(int* subCode)
{
    if (subCode != nullptr)
        *subCode = lastConnectError.subCode;
    return lastConnectError.code;
}

// The pointer leads into the thread's own storage: the next connect function on this thread
// overwrites the text, and the end of the thread ends its life. Copy it to keep it.
const char* tarvo_get_last_connect_error_string(void)
{
    return lastConnectError.code == TARVO_ERROR_NONE ? nullptr : lastConnectError.text;
}

// Reading does not reset the error, so repeated queries agree. With an unknown handle the result
// is -1 and *subCode is left untouched.
int tarvo_get_last_error(int connectionID, int* subCode)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    if (connection == nullptr)
        return -1;
    if (subCode != nullptr)
        *subCode = connection->lastErrorSubCode;
    return connection->lastErrorCode;
}

// Null means either an unknown handle or no error. The text belongs to the connection, so it must
// not be freed or used after the next recorded error, a clear or tarvo_destroy.
const char* tarvo_get_last_error_string(int connectionID)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    if (connection == nullptr || connection->lastErrorCode == TARVO_ERROR_NONE)
        return nullptr;
    return connection->lastErrorString.c_str();
}

void tarvo_clear_last_error(int connectionID)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    if (connection == nullptr)
        return;
    connection->clearLastError();
}

int tarvo_get_last_error_position(int connectionID)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    return connection == nullptr ? -1 : connection->lastErrorPosition;
}

int tarvo_get_last_error_result(int connectionID)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    return connection == nullptr ? -1 : connection->lastErrorResult;
}

// The connection stays in the table and its handle remains usable, for instance with
// tarvo_reconnect. Only tarvo_destroy gives the handle back.
int tarvo_disconnect(int connectionID)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    if (connection == nullptr)
        return -1;
    connection->disconnect();
    return 0;
}

// Works on the existing object, so the caller's handle is the same afterwards, whether or not the
// attempt succeeds.
int tarvo_reconnect(int connectionID)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    if (connection == nullptr)
        return -1;
    // A failed reconnection is reported by the result alone.
    return unrecorded(-1, [&] {
        // connect() keeps a failed connection; only a healthy one stays.
        if (!healthy(*connection))
            connection->disconnect();
        // Runs in both cases. With a connected but failed stream, healthy is false, the old stream
        // is dropped and a new one is opened; with a healthy one this call finds the connection in
        // place.
        connection->connect();
        return 0;
    });
}

int tarvo_set_timeout(int connectionID, int milliseconds)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    if (connection == nullptr || milliseconds < 0)
        return -1;
    return unrecorded(-1, [&] {
        connection->setTimeout(std::chrono::milliseconds(milliseconds));
        return 0;
    });
}

int tarvo_destroy(int connectionID)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    if (connection == nullptr)
        return -1;
    // Released before the object is deleted, so the handle no longer resolves once destruction
    // starts. The number becomes the head of the free list: with 0, 1 and 2 in use, destroying 1
    // makes the next successful connect return 1. A handle kept after this call may therefore name
    // a different connection later.
    ConnectionTable::clearValue(connectionID);
    delete connection;
    return 0;
}

// ---- services ---------------------------------------------------------------------

int tarvo_get_versions(int connectionID, int* first, int* second, int* third)
{
    // The three pointers are turned into references, so none of them may be null. An unknown
    // handle returns before they are touched.
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.getVersions(*first, *second, *third);
        return 0;
    });
}

int tarvo_reload_plugins(int connectionID)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.reloadPlugins();
        return 0;
    });
}

int tarvo_save_situation(int connectionID, const char* path)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.saveSituation(path);
        return 0;
    });
}

int tarvo_show_message(int connectionID, const char* message, float duration)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.showMessage(message, duration);
        return 0;
    });
}

int tarvo_register_hotkeys(int connectionID, const unsigned short* codes, size_t length)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.registerHotkeys(codes, length);
        return 0;
    });
}

int tarvo_query_hotkeys(int connectionID, unsigned char* states, size_t length)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.queryHotkeys(states, length);
        return 0;
    });
}

int tarvo_unregister_hotkeys(int connectionID)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.unregisterHotkeys();
        return 0;
    });
}

// ---- single datarefs --------------------------------------------------------------

int tarvo_get_int(int* value, int connectionID, const char* name)
{
    // The assignment happens only after getInt has returned, so *value keeps its old content on
    // failure. The float and double versions behave the same way.
    return onConnection(connectionID, -1, [&](Connection& c) {
        *value = c.getInt(name);
        return 0;
    });
}

int tarvo_get_float(float* value, int connectionID, const char* name)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        *value = c.getFloat(name);
        return 0;
    });
}

int tarvo_get_double(double* value, int connectionID, const char* name)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        *value = c.getDouble(name);
        return 0;
    });
}

tarvo_count_t tarvo_get_float_array(float* dest, size_t length, size_t offset, int connectionID, const char* name)
{
    // R is spelled out to keep the count in tarvo_count_t all the way; deduced from -1 it would
    // pass through int.
    return onConnection<tarvo_count_t>(connectionID, -1, [&](Connection& c) {
        return static_cast<tarvo_count_t>(c.getFloatArray(name, dest, length, offset));
    });
}

tarvo_count_t tarvo_get_int_array(int* dest, size_t length, size_t offset, int connectionID, const char* name)
{
    return onConnection<tarvo_count_t>(connectionID, -1, [&](Connection& c) {
        return static_cast<tarvo_count_t>(c.getIntArray(name, dest, length, offset));
    });
}

tarvo_count_t tarvo_get_byte_array(unsigned char* dest, size_t length, size_t offset, int connectionID,
                                   const char* name)
{
    return onConnection<tarvo_count_t>(connectionID, -1, [&](Connection& c) {
        return static_cast<tarvo_count_t>(c.getByteArray(name, dest, length, offset));
    });
}

// Hands the caller an array to be released with tarvo_free. *length is bound to a reference, so
// the pointer must not be null, and a null result means failure.
float* tarvo_get_float_array_new(size_t* length, size_t offset, int connectionID, const char* name)
{
    return onConnection<float*>(connectionID, nullptr,
                                [&](Connection& c) { return c.getFloatArray(name, *length, offset); });
}

int* tarvo_get_int_array_new(size_t* length, size_t offset, int connectionID, const char* name)
{
    return onConnection<int*>(connectionID, nullptr,
                              [&](Connection& c) { return c.getIntArray(name, *length, offset); });
}

unsigned char* tarvo_get_byte_array_new(size_t* length, size_t offset, int connectionID, const char* name)
{
    return onConnection<unsigned char*>(connectionID, nullptr,
                                        [&](Connection& c) { return c.getByteArray(name, *length, offset); });
}

// Takes back arrays from the three functions ending in _array_new, and nothing else: the pointers
// the multi functions return belong to their batch. The block goes to the operator delete[] of
// this library, not to the caller's own free. Null is accepted and does nothing.
void tarvo_free(void* array)
{
    // The arrays come from new[] of types without destructors, which keeps no
    // element count in front of the block: the array deallocation function
    // takes back exactly what it gave.
    static_assert(std::is_trivially_destructible<float>::value && std::is_trivially_destructible<int>::value &&
                      std::is_trivially_destructible<unsigned char>::value,
                  "arrays of these types carry no cookie");
    ::operator delete[](array);
}

int tarvo_set_int(int connectionID, const char* name, int value)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.setInt(name, value);
        return 0;
    });
}

int tarvo_set_float(int connectionID, const char* name, float value)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.setFloat(name, value);
        return 0;
    });
}

int tarvo_set_double(int connectionID, const char* name, double value)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.setDouble(name, value);
        return 0;
    });
}

int tarvo_set_float_array(int connectionID, const char* name, const float* values, size_t length, size_t offset)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.setFloatArray(name, values, length, offset);
        return 0;
    });
}

int tarvo_set_int_array(int connectionID, const char* name, const int* values, size_t length, size_t offset)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.setIntArray(name, values, length, offset);
        return 0;
    });
}

int tarvo_set_byte_array(int connectionID, const char* name, const unsigned char* values, size_t length,
                         size_t offset)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.setByteArray(name, values, length, offset);
        return 0;
    });
}

int tarvo_set_string(int connectionID, const char* name, const char* value, size_t length, size_t offset)
{
    return onConnection(connectionID, -1, [&](Connection& c) {
        c.setString(name, value, length, offset);
        return 0;
    });
}

// ---- multi buffers: creation and definition --------------------------------------

int tarvo_multi_create_getter(int connectionID)
{
    // The return type must be written out. Without it the lambda would return a copy of the
    // getter, and createBuffer could not take the address of the batch the connection keeps.
    return createBuffer(connectionID, [](Connection& c) -> MultiBuffer& { return c.createMultiGetter(); });
}

int tarvo_multi_create_setter(int connectionID)
{
    return createBuffer(connectionID, [](Connection& c) -> MultiBuffer& { return c.createMultiSetter(); });
}

// Needs both handles, since the connection decides whether the batch is its own. The failure is
// recorded in the connection named by the caller, not in the one that owns the batch.
int tarvo_multi_destroy_buffer(int connectionID, int bufferID)
{
    Connection* connection = ConnectionTable::getValue(connectionID);
    MultiBuffer* buffer = BufferTable::getValue(bufferID);
    if (connection == nullptr || buffer == nullptr)
        return -1;
    return guarded(*connection, -1, [&] {
        // Another connection's batch: refused without a last error.
        if (!connection->destroyMultiBuffer(*buffer))
            return -1;
        // Reached only when the batch is gone. If connection 0 is asked for a batch of connection
        // 1, the function has returned -1 before this point and the handle still works. Both steps
        // here use only the number, as the object behind buffer no longer exists.
        connection->multiBufferIDs.erase(bufferID);
        // The number is free from here on and goes to the next batch created, on whichever
        // connection that is.
        BufferTable::clearValue(bufferID);
        return 0;
    });
}

// This and the five functions after it differ only in the add call they hand to addEntry, and pass
// its result on unchanged.
tarvo_count_t tarvo_multi_add_int(int bufferID, const char* name)
{
    return addEntry(bufferID, name, [](MultiBuffer& b, const std::string& n) { return b.addInt(n); });
}

tarvo_count_t tarvo_multi_add_float(int bufferID, const char* name)
{
    return addEntry(bufferID, name, [](MultiBuffer& b, const std::string& n) { return b.addFloat(n); });
}

tarvo_count_t tarvo_multi_add_double(int bufferID, const char* name)
{
    return addEntry(bufferID, name, [](MultiBuffer& b, const std::string& n) { return b.addDouble(n); });
}

tarvo_count_t tarvo_multi_add_float_array(int bufferID, const char* name, size_t length, size_t offset)
{
    return addEntry(bufferID, name,
                    [&](MultiBuffer& b, const std::string& n) { return b.addFloatArray(n, length, offset); });
}

tarvo_count_t tarvo_multi_add_int_array(int bufferID, const char* name, size_t length, size_t offset)
{
    return addEntry(bufferID, name,
                    [&](MultiBuffer& b, const std::string& n) { return b.addIntArray(n, length, offset); });
}

tarvo_count_t tarvo_multi_add_byte_array(int bufferID, const char* name, size_t length, size_t offset)
{
    return addEntry(bufferID, name,
                    [&](MultiBuffer& b, const std::string& n) { return b.addByteArray(n, length, offset); });
}

// Three results: 1 and 0 carry the answer of finalize, -1 means an unknown handle or an exception.
// A test for non-zero would take -1 for success.
int tarvo_multi_finalize(int bufferID)
{
    return onBufferUnrecorded(bufferID, -1, [](MultiBuffer& b) { return b.finalize() ? 1 : 0; });
}

// ---- multi buffers: registration and execution ------------------------------------

int tarvo_multi_register(int bufferID)
{
    // The registration functions and tarvo_multi_execute go through onBuffer, so the reason for a
    // failure can be read from the owning connection.
    return onBuffer(bufferID, -1, [](MultiBuffer& b) {
        b.registerInXPlane();
        return 0;
    });
}

int tarvo_multi_unregister(int bufferID)
{
    return onBuffer(bufferID, -1, [](MultiBuffer& b) {
        b.unregisterFromXPlane();
        return 0;
    });
}

int tarvo_multi_unregister_safely(int bufferID)
{
    MultiBuffer* buffer = BufferTable::getValue(bufferID);
    if (buffer == nullptr)
        return -1;
    // Called without a barrier and without recording an exception: the answer is 1 or 0, and -1 is
    // left for an unknown handle.
    return buffer->unregisterSafelyFromXPlane() ? 1 : 0;
}

int tarvo_multi_execute(int bufferID)
{
    return onBuffer(bufferID, -1, [](MultiBuffer& b) {
        b.execute();
        return 0;
    });
}

// ---- multi buffers: values -----------------------------------------------------------

int tarvo_multi_set_int(int bufferID, size_t datarefID, int value)
{
    return onBuffer(bufferID, -1, [&](MultiBuffer& b) {
        b.setInt(datarefID, value);
        return 0;
    });
}

int tarvo_multi_get_int(int* value, int bufferID, size_t datarefID)
{
    // As with single values, *value is written only after a successful read.
    return onBuffer(bufferID, -1, [&](MultiBuffer& b) {
        *value = b.getInt(datarefID);
        return 0;
    });
}

// The lambda takes a const batch, which selects the const overload of getIntRef;
// tarvo_multi_get_int_ptr takes a mutable one and gets the writable reference. The address must
// not be used once the batch is destroyed.
const int* tarvo_multi_get_int_const_ptr(int bufferID, size_t datarefID)
{
    return onBuffer<const int*>(bufferID, nullptr,
                                [&](const MultiBuffer& b) { return &b.getIntRef(datarefID); });
}

int* tarvo_multi_get_int_ptr(int bufferID, size_t datarefID)
{
    return onBuffer<int*>(bufferID, nullptr, [&](MultiBuffer& b) { return &b.getIntRef(datarefID); });
}

int tarvo_multi_set_float(int bufferID, size_t datarefID, float value)
{
    return onBuffer(bufferID, -1, [&](MultiBuffer& b) {
        b.setFloat(datarefID, value);
        return 0;
    });
}

int tarvo_multi_get_float(float* value, int bufferID, size_t datarefID)
{
    return onBuffer(bufferID, -1, [&](MultiBuffer& b) {
        *value = b.getFloat(datarefID);
        return 0;
    });
}

const float* tarvo_multi_get_float_const_ptr(int bufferID, size_t datarefID)
{
    return onBuffer<const float*>(bufferID, nullptr,
                                  [&](const MultiBuffer& b) { return &b.getFloatRef(datarefID); });
}

float* tarvo_multi_get_float_ptr(int bufferID, size_t datarefID)
{
    return onBuffer<float*>(bufferID, nullptr, [&](MultiBuffer& b) { return &b.getFloatRef(datarefID); });
}

int tarvo_multi_set_double(int bufferID, size_t datarefID, double value)
{
    return onBuffer(bufferID, -1, [&](MultiBuffer& b) {
        b.setDouble(datarefID, value);
        return 0;
    });
}

int tarvo_multi_get_double(double* value, int bufferID, size_t datarefID)
{
    return onBuffer(bufferID, -1, [&](MultiBuffer& b) {
        *value = b.getDouble(datarefID);
        return 0;
    });
}

const double* tarvo_multi_get_double_const_ptr(int bufferID, size_t datarefID)
{
    return onBuffer<const double*>(bufferID, nullptr,
                                   [&](const MultiBuffer& b) { return &b.getDoubleRef(datarefID); });
}

double* tarvo_multi_get_double_ptr(int bufferID, size_t datarefID)
{
    return onBuffer<double*>(bufferID, nullptr, [&](MultiBuffer& b) { return &b.getDoubleRef(datarefID); });
}

tarvo_count_t tarvo_multi_set_float_array(int bufferID, size_t datarefID, const float* values, size_t length,
                                          size_t offset)
{
    // Returns the count reported by the batch instead of 0, so success is any result other than
    // -1.
    return onBuffer<tarvo_count_t>(bufferID, -1, [&](MultiBuffer& b) {
        return static_cast<tarvo_count_t>(b.setFloatArray(datarefID, values, length, offset));
    });
}

tarvo_count_t tarvo_multi_get_float_array(float* dest, size_t length, size_t offset, int bufferID,
                                          size_t datarefID)
{
    return onBuffer<tarvo_count_t>(bufferID, -1, [&](MultiBuffer& b) {
        return static_cast<tarvo_count_t>(b.getFloatArray(datarefID, dest, length, offset));
    });
}

// Uses the overload without a destination, which yields a pointer instead of filling a caller's
// array. No length comes with it; the caller has to know how many elements follow the offset.
const float* tarvo_multi_get_float_array_ptr(int bufferID, size_t datarefID, size_t offset)
{
    return onBuffer<const float*>(bufferID, nullptr,
                                  [&](MultiBuffer& b) { return b.getFloatArray(datarefID, offset); });
}

tarvo_count_t tarvo_multi_set_int_array(int bufferID, size_t datarefID, const int* values, size_t length,
                                        size_t offset)
{
    return onBuffer<tarvo_count_t>(bufferID, -1, [&](MultiBuffer& b) {
        return static_cast<tarvo_count_t>(b.setIntArray(datarefID, values, length, offset));
    });
}

tarvo_count_t tarvo_multi_get_int_array(int* dest, size_t length, size_t offset, int bufferID, size_t datarefID)
{
    return onBuffer<tarvo_count_t>(bufferID, -1, [&](MultiBuffer& b) {
        return static_cast<tarvo_count_t>(b.getIntArray(datarefID, dest, length, offset));
    });
}

const int* tarvo_multi_get_int_array_ptr(int bufferID, size_t datarefID, size_t offset)
{
    return onBuffer<const int*>(bufferID, nullptr,
                                [&](MultiBuffer& b) { return b.getIntArray(datarefID, offset); });
}

tarvo_count_t tarvo_multi_set_byte_array(int bufferID, size_t datarefID, const unsigned char* values,
                                         size_t length, size_t offset)
{
    return onBuffer<tarvo_count_t>(bufferID, -1, [&](MultiBuffer& b) {
        return static_cast<tarvo_count_t>(b.setByteArray(datarefID, values, length, offset));
    });
}

tarvo_count_t tarvo_multi_get_byte_array(unsigned char* dest, size_t length, size_t offset, int bufferID,
                                         size_t datarefID)
{
    return onBuffer<tarvo_count_t>(bufferID, -1, [&](MultiBuffer& b) {
        return static_cast<tarvo_count_t>(b.getByteArray(datarefID, dest, length, offset));
    });
}

const unsigned char* tarvo_multi_get_byte_array_ptr(int bufferID, size_t datarefID, size_t offset)
{
    return onBuffer<const unsigned char*>(bufferID, nullptr,
                                          [&](MultiBuffer& b) { return b.getByteArray(datarefID, offset); });
}

// Takes no length: the text ends at its first null character. tarvo_set_string differs in that it
// passes on a length given by the caller.
tarvo_count_t tarvo_multi_set_string(int bufferID, size_t datarefID, const char* value, size_t offset)
{
    return onBuffer<tarvo_count_t>(bufferID, -1, [&](MultiBuffer& b) {
        // Copied inside the barrier: a null value fails here like any error.
        std::string text(value);
        return static_cast<tarvo_count_t>(b.setString(datarefID, text, offset));
    });
}

const char* tarvo_multi_get_string_ptr(int bufferID, size_t datarefID, size_t offset)
{
    return onBuffer<const char*>(bufferID, nullptr,
                                 [&](MultiBuffer& b) { return b.getStringPtr(datarefID, offset); });
}
