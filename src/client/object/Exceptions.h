#pragma once

#include "Export.h"

#include <cstdint>
#include <exception>
#include <string>

namespace tarvo {

// Root of every failure the object interface reports. The message always
// begins with the qualified class name.
class TARVO_API Exception : public std::exception {
public:
    explicit Exception(const char* message) noexcept;
    ~Exception() override;
    const char* what() const noexcept override;

protected:
    Exception() noexcept;
    void setMessage(const char* message) noexcept;

private:
    std::string message;
};

// A transport failure; the code is the operating system's.
class TARVO_API IOException : public Exception {
public:
    explicit IOException(unsigned long errorCode) noexcept;
    ~IOException() override;
    unsigned long getErrorCode() const { return errorCode; }

private:
    std::uint32_t errorCode;
};

// The plugin answered with a result other than RESULT_OK.
class TARVO_API ProtocolException : public Exception {
public:
    enum errorCode_t : std::int32_t {
        INVALID_COMMAND = 1,
        UNKNOWN_DATAREF = 2,
        INVALID_TYPE = 3,
        INVALID_LENGTH = 4,
        INVALID_OFFSET = 5,
        INVALID_COUNT = 6,
        INVALID_ID = 7,
        INVALID_DURATION = 8,
        OTHER_ERROR = 255
    };

    ProtocolException(errorCode_t errorCode, bool hasParameter, long parameter) noexcept;
    ~ProtocolException() override;

    errorCode_t getErrorCode() const { return errorCode; }
    bool hasParameter() const { return withParameter; }
    // The position of the offending entry in a batch, as the plugin sent it.
    long getParameter() const { return parameter; }

private:
    errorCode_t errorCode;
    bool withParameter;
    long parameter;
};

class TARVO_API NotConnectedException : public Exception {
public:
    NotConnectedException() noexcept;
    ~NotConnectedException() override;
};

class TARVO_API TypeMismatchException : public Exception {
public:
    TypeMismatchException() noexcept;
    ~TypeMismatchException() override;
};

class TARVO_API InvalidIDException : public Exception {
public:
    InvalidIDException() noexcept;
    ~InvalidIDException() override;
};

} // namespace tarvo
