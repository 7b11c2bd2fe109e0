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
// message and lives as long as the handler that asked. position and result
// are -1 unless a refusal of the plugin carries them.
struct ErrorRecord {
    std::int32_t code;
    std::int32_t subCode;
    const char* text;
    std::int32_t position = -1;
    std::int32_t result = -1;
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
        // A position that does not fit an int names no entry this interface
        // could have made.
        long p = e.getParameter();
        bool named = e.hasParameter() && p >= 0 && p <= INT32_MAX;
        return {TARVO_ERROR_PROTOCOL, e.getErrorCode(), e.what(), named ? static_cast<std::int32_t>(p) : -1,
                e.getErrorCode()};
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

    // Resets the last error to none.
    void clearLastError() noexcept { record(ErrorRecord{TARVO_ERROR_NONE, 0, ""}); }

    std::int32_t lastErrorCode = 0;
    std::int32_t lastErrorSubCode = 0;
    std::string lastErrorString;
    // Extension: what a refusal of the plugin named, -1 for nothing.
    std::int32_t lastErrorPosition = -1;
    std::int32_t lastErrorResult = -1;
    std::set<int> multiBufferIDs;

private:
    void record(const ErrorRecord& e) noexcept
    {
        lastErrorCode = e.code;
        lastErrorSubCode = e.subCode;
        lastErrorPosition = e.position;
        lastErrorResult = e.result;
        try {
            lastErrorString = e.text;
        } catch (...) {
            // Out of memory for the text: the code still tells what failed.
            lastErrorString.clear();
        }
    }
};

inline void Connection::handleException() noexcept
{
    record(describeCurrentException());
}

} // namespace tarvoflat
