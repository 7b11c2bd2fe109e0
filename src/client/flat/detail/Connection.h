#pragma once

// A connection opened through the flat interface: the connection object plus
// the last error and the handles of the batches created through it.

#include <tarvo/tarvo.h>
#include "Slot.h"

#include <tarvo/Exceptions.h>
#include <tarvo/MultiBuffer.h>
#include <tarvo/XPlane.h>

#include <cstdint>
#include <exception>
#include <set>
#include <string>

namespace tarvoflat TARVO_HIDDEN {

class Connection;

// A failure as the last-error codes name it. text is the exception's own
// message and lives as long as the handler that asked.
struct ErrorRecord {
    std::int32_t code;
    std::int32_t subCode;
    const char* text;
};

// Only from inside a catch-all handler: what the exception being handled
// means as a last error.
inline ErrorRecord describeCurrentException() noexcept
{
    try {
        throw;
    } catch (const tarvo::IOException& e) {
        return {TARVO_ERROR_IO, static_cast<std::int32_t>(static_cast<std::uint32_t>(e.getErrorCode())), e.what()};
    } catch (const tarvo::ProtocolException& e) {
        return {TARVO_ERROR_PROTOCOL, e.getErrorCode(), e.what()};
    } catch (const tarvo::NotConnectedException& e) {
        return {TARVO_ERROR_NOT_CONNECTED, 0, e.what()};
    } catch (const tarvo::TypeMismatchException& e) {
        return {TARVO_ERROR_TYPE_MISMATCH, 0, e.what()};
    } catch (const tarvo::InvalidIDException& e) {
        return {TARVO_ERROR_INVALID_ID, 0, e.what()};
    } catch (const std::exception& e) {
        return {TARVO_ERROR_OTHER, 0, e.what()};
    } catch (...) {
        return {TARVO_ERROR_OTHER, 0, "<Exception of an unknown type>"};
    }
}

// The two process-wide tables. Their storage lives in the module (or in a
// test that includes this header).
using BufferTable = Slot<tarvo::MultiBuffer*>;
using ConnectionTable = Slot<Connection*>;
template <> std::vector<BufferTable> BufferTable::slots;
template <> std::int32_t BufferTable::firstFree;
template <> std::vector<ConnectionTable> ConnectionTable::slots;
template <> std::int32_t ConnectionTable::firstFree;

class Connection : public tarvo::XPlane {
public:
    Connection() = default;
    ~Connection()
    {
        for (int id : multiBufferIDs)
            BufferTable::clearValue(id);
    }

    // Only from inside a catch-all handler: turns the exception being handled
    // into the last error.
    void handleException() noexcept;

    std::int32_t lastErrorCode = 0;
    std::int32_t lastErrorSubCode = 0;
    std::string lastErrorString;
    std::set<int> multiBufferIDs;

private:
    void record(std::int32_t code, std::int32_t subCode, const char* text) noexcept
    {
        lastErrorCode = code;
        lastErrorSubCode = subCode;
        try {
            lastErrorString = text;
        } catch (...) {
            // Out of memory for the text: the code still tells what failed.
            lastErrorString.clear();
        }
    }
};

inline void Connection::handleException() noexcept
{
    ErrorRecord e = describeCurrentException();
    record(e.code, e.subCode, e.text);
}

} // namespace tarvoflat
