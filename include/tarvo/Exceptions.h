// SPDX-License-Identifier: MIT
/// @file Exceptions.h
/// @brief What the object interface throws when the simulator or the transport fails.
#pragma once

#include "Export.h"

#include <cstdint>
#include <exception>
#include <string>

namespace tarvo {

/// Root of every failure of the simulator or the transport that the object
/// interface reports. The message always begins with the qualified class
/// name. Arguments a call cannot use throw the standard exceptions instead
/// (see XPlane and MultiBuffer).
class TARVO_API Exception : public std::exception {
public:
    /// An exception with @p message, copied.
    explicit Exception(const char* message) noexcept;
    ~Exception() override;
    /// The message; lives as long as the exception.
    const char* what() const noexcept override;

    /// @cond INTERNAL
protected:
    Exception() noexcept;
    void setMessage(const char* message) noexcept;

private:
    std::string message;
    /// @endcond
};

/// A transport failure. The connection stays failed until
/// XPlane::disconnect().
class TARVO_API IOException : public Exception {
public:
    /// For the operating system's @p errorCode.
    explicit IOException(unsigned long errorCode) noexcept;
    ~IOException() override;
    /// The operating system's code (errno, or on Windows the system's or
    /// Winsock's).
    unsigned long getErrorCode() const { return errorCode; }

private:
    std::uint32_t errorCode;
};

/// The plugin answered with a result other than RESULT_OK. The connection
/// stays usable.
class TARVO_API ProtocolException : public Exception {
public:
    /// The plugin's result codes; undefined ones count as OTHER_ERROR.
    enum errorCode_t : std::int32_t {
        INVALID_COMMAND = 1,  ///< a command the plugin does not know
        UNKNOWN_DATAREF = 2,  ///< no dataref of that name
        INVALID_TYPE = 3,     ///< the dataref has another type
        INVALID_LENGTH = 4,   ///< a length the dataref cannot take
        INVALID_OFFSET = 5,   ///< an offset past the dataref's end
        INVALID_COUNT = 6,    ///< a count the plugin refuses
        INVALID_ID = 7,       ///< no registered batch of that ID
        INVALID_DURATION = 8, ///< a message duration the plugin refuses
        OTHER_ERROR = 255     ///< anything else
    };

    /// For the plugin's @p errorCode, with the batch position @p parameter
    /// when @p hasParameter.
    ProtocolException(errorCode_t errorCode, bool hasParameter, long parameter) noexcept;
    ~ProtocolException() override;

    /// The plugin's result code.
    errorCode_t getErrorCode() const { return errorCode; }
    /// Whether the plugin named the offending entry of a batch.
    bool hasParameter() const { return withParameter; }
    /// The position of the offending entry in a batch, as the plugin sent it.
    long getParameter() const { return parameter; }

private:
    errorCode_t errorCode;
    bool withParameter;
    long parameter;
};

/// A request on an object that is not connected.
class TARVO_API NotConnectedException : public Exception {
public:
    /// The one message there is.
    NotConnectedException() noexcept;
    ~NotConnectedException() override;
};

/// A batch accessor of another type than the entry's.
class TARVO_API TypeMismatchException : public Exception {
public:
    /// The one message there is.
    TypeMismatchException() noexcept;
    ~TypeMismatchException() override;
};

/// A batch entry index past the batch's last entry.
class TARVO_API InvalidIDException : public Exception {
public:
    /// The one message there is.
    InvalidIDException() noexcept;
    ~InvalidIDException() override;
};

} // namespace tarvo
