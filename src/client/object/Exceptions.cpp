/*
 * Builds the messages of the exception classes and defines their special members. Each class
 * either hands a fixed text to the base constructor or starts with an empty message and sets it in
 * its own constructor body, and what() returns that stored text.
 */
#include <tarvo/Exceptions.h>

#include <cstdio>

namespace tarvo {

Exception::Exception(const char* m) noexcept : message(m) {}
// For derived classes that must format their text first; they call setMessage before their
// constructor ends.
Exception::Exception() noexcept = default;
// Defined here and not in the header, which on common Unix ABIs ties the vtable and type
// information to this one place.
Exception::~Exception() = default;
const char* Exception::what() const noexcept { return message.c_str(); }
void Exception::setMessage(const char* m) noexcept { message = m; }

// Only the low 32 bits are kept: where long has 64 bits, 4294967301 becomes 5.
IOException::IOException(unsigned long code) noexcept : errorCode(static_cast<std::uint32_t>(code))
{
    char text[64];
    // The prefix takes 31 characters and the number at most 10, so 64 bytes suffice. The cast
    // matches %lu.
    std::snprintf(text, sizeof(text), "tarvo::IOException: error code=%lu", static_cast<unsigned long>(errorCode));
    setMessage(text);
}
IOException::~IOException() = default;

namespace {
const char* protocolText(ProtocolException::errorCode_t code)
{
    switch (code) {
    case ProtocolException::INVALID_COMMAND: return "tarvo::ProtocolException: invalid command";
    case ProtocolException::UNKNOWN_DATAREF: return "tarvo::ProtocolException: unknown dataref";
    case ProtocolException::INVALID_TYPE: return "tarvo::ProtocolException: invalid type";
    case ProtocolException::INVALID_LENGTH: return "tarvo::ProtocolException: invalid length";
    case ProtocolException::INVALID_OFFSET: return "tarvo::ProtocolException: invalid offset";
    case ProtocolException::INVALID_COUNT: return "tarvo::ProtocolException: invalid count";
    case ProtocolException::INVALID_ID: return "tarvo::ProtocolException: invalid ID";
    case ProtocolException::INVALID_DURATION: return "tarvo::ProtocolException: invalid duration";
    case ProtocolException::OTHER_ERROR: return "tarvo::ProtocolException: other error";
    }
    // Reached for a number outside the enumeration, such as 9.
    return "tarvo::ProtocolException: unknown error";
}
} // namespace

ProtocolException::ProtocolException(errorCode_t code, bool has, long p) noexcept
    : errorCode(code), withParameter(has), parameter(p)
{
    // Only this code quotes its parameter, for example "unknown dataref (# 3)" for entry 3. With
    // other codes it is available through getParameter alone.
    if (code == UNKNOWN_DATAREF && has) {
        char text[96];
        std::snprintf(text, sizeof(text), "%s (# %ld)", protocolText(code), p);
        setMessage(text);
    } else {
        setMessage(protocolText(code));
    }
}
ProtocolException::~ProtocolException() = default;

NotConnectedException::NotConnectedException() noexcept
    : Exception("tarvo::NotConnectedException: not connected to the simulator")
{
}
NotConnectedException::~NotConnectedException() = default;

TypeMismatchException::TypeMismatchException() noexcept : Exception("tarvo::TypeMismatchException") {}
TypeMismatchException::~TypeMismatchException() = default;

InvalidIDException::InvalidIDException() noexcept : Exception("tarvo::InvalidIDException") {}
InvalidIDException::~InvalidIDException() = default;

} // namespace tarvo
