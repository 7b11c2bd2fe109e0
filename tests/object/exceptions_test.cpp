/*
 * Pins down the texts, accessors and class tree of the library's exceptions, without any
 * connection. A table drives the ProtocolException cases, and smaller tests cover the other
 * classes. Messages are compared in full, and also through base references, since callers that
 * catch broadly see only what(). The inheritance and the constructors that must not throw are
 * checked at compile time.
 */
#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>

#include <climits>
#include <exception>
#include <ostream>
#include <string>
#include <type_traits>

using namespace tarvo;

namespace {

struct ProtocolCase {
    // A long, so that the table can hold values such as 9 or -1; the test casts them to
    // errorCode_t.
    long code; // stored as errorCode_t, also values that are no enumerator
    bool hasParameter;
    long parameter;
    const char* message;
};

// The "(# n)" suffix needs both UNKNOWN_DATAREF and hasParameter: with 3 the text ends in "(# 3)",
// while 5 without the flag and INVALID_TYPE with 7 show no number. 0 and -1 are ordinary
// parameters that do get printed. Codes outside the enumerators, 0 included, read "unknown error".
const ProtocolCase protocolCases[] = {
    {ProtocolException::INVALID_COMMAND, false, 0, "tarvo::ProtocolException: invalid command"},
    {ProtocolException::UNKNOWN_DATAREF, false, 0, "tarvo::ProtocolException: unknown dataref"},
    {ProtocolException::UNKNOWN_DATAREF, false, 5, "tarvo::ProtocolException: unknown dataref"},
    {ProtocolException::UNKNOWN_DATAREF, true, 0, "tarvo::ProtocolException: unknown dataref (# 0)"},
    {ProtocolException::UNKNOWN_DATAREF, true, -1, "tarvo::ProtocolException: unknown dataref (# -1)"},
    {ProtocolException::UNKNOWN_DATAREF, true, 3, "tarvo::ProtocolException: unknown dataref (# 3)"},
    {ProtocolException::UNKNOWN_DATAREF, true, INT_MIN, "tarvo::ProtocolException: unknown dataref (# -2147483648)"},
    {ProtocolException::INVALID_TYPE, false, 0, "tarvo::ProtocolException: invalid type"},
    {ProtocolException::INVALID_TYPE, true, 7, "tarvo::ProtocolException: invalid type"},
    {ProtocolException::INVALID_LENGTH, false, 0, "tarvo::ProtocolException: invalid length"},
    {ProtocolException::INVALID_OFFSET, true, 1, "tarvo::ProtocolException: invalid offset"},
    {ProtocolException::INVALID_COUNT, false, 0, "tarvo::ProtocolException: invalid count"},
    {ProtocolException::INVALID_ID, false, 0, "tarvo::ProtocolException: invalid ID"},
    {ProtocolException::INVALID_DURATION, false, 0, "tarvo::ProtocolException: invalid duration"},
    {ProtocolException::OTHER_ERROR, true, 2, "tarvo::ProtocolException: other error"},
    {0, false, 0, "tarvo::ProtocolException: unknown error"},
    {9, false, 0, "tarvo::ProtocolException: unknown error"},
    {9, true, 4, "tarvo::ProtocolException: unknown error"},
    {254, false, 0, "tarvo::ProtocolException: unknown error"},
    {-1, true, 1, "tarvo::ProtocolException: unknown error"},
};

void PrintTo(const ProtocolCase& c, std::ostream* os)
{
    *os << "code " << c.code << (c.hasParameter ? " with parameter " : " without parameter ") << c.parameter;
}

class ProtocolMessage : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(ProtocolMessage, MessageAndAccessors)
{
    const ProtocolCase& c = GetParam();
    const auto code = static_cast<ProtocolException::errorCode_t>(c.code);
    const ProtocolException e(code, c.hasParameter, c.parameter);
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(static_cast<long>(e.getErrorCode()), c.code);
    EXPECT_EQ(e.hasParameter(), c.hasParameter);
    // The parameter comes back as given even when hasParameter is false, as in the row with 5, so
    // callers have to ask hasParameter() first.
    EXPECT_EQ(e.getParameter(), c.parameter);

    // Through the bases, as a caller that catches broadly sees it.
    const std::exception& asStd = e;
    // what() must be the overridden one through either base.
    const Exception& asTarvo = e;
    EXPECT_STREQ(asStd.what(), c.message);
    EXPECT_STREQ(asTarvo.what(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Wire, ProtocolMessage, ::testing::ValuesIn(protocolCases));

// The largest value is 32 bits of ones, which would print as -1 if it passed through a signed
// 32-bit type. It also fits unsigned long on Windows, where that type has 32 bits.
TEST(WireIOExceptionMessage, CodePrintedUnsigned)
{
    const struct {
        unsigned long code;
        const char* message;
    } cases[] = {
        {0, "tarvo::IOException: error code=0"},
        {104, "tarvo::IOException: error code=104"},
        {4294967295ul, "tarvo::IOException: error code=4294967295"},
    };
    for (const auto& c : cases) {
        const IOException e(c.code);
        const std::exception& asStd = e;
        EXPECT_STREQ(asStd.what(), c.message);
        EXPECT_EQ(e.getErrorCode(), c.code);
    }
}

TEST(WireFixedMessages, EachClassNamesItself)
{
    const NotConnectedException notConnected;
    const TypeMismatchException typeMismatch;
    const InvalidIDException invalidId;
    const Exception plain("tarvo::Exception: anything");
    const struct {
        // A reference, because a std::exception member held by value would slice the object and
        // lose its message. The exceptions above are named locals so that they outlive the table.
        const std::exception& e;
        const char* message;
    } cases[] = {
        {notConnected, "tarvo::NotConnectedException: not connected to the simulator"},
        {typeMismatch, "tarvo::TypeMismatchException"},
        {invalidId, "tarvo::InvalidIDException"},
        {plain, "tarvo::Exception: anything"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.e.what(), c.message);
}

TEST(WireExceptionText, CopiedNotReferenced)
{
    std::string text = "tarvo::Exception: original";
    const Exception e(text.c_str());
    // The new text has the same length, so it overwrites the old characters. An exception that had
    // kept only the pointer would now show x's or a dangling buffer.
    text.assign(text.size(), 'x');
    EXPECT_STREQ(e.what(), "tarvo::Exception: original");
}

TEST(WireExceptionTree, ThrownAsSubclassCaughtAsBase)
{
    try {
        // Caught by reference to the base, so the object stays an IOException and keeps its own
        // text.
        throw IOException(5);
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "tarvo::IOException: error code=5");
    }
    try {
        throw ProtocolException(ProtocolException::UNKNOWN_DATAREF, true, 12);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "tarvo::ProtocolException: unknown dataref (# 12)");
    }
    // is_base_of also holds for private bases, so it cannot replace the catch blocks above, which
    // need an accessible one.
    static_assert(std::is_base_of<std::exception, Exception>::value, "");
    static_assert(std::is_base_of<Exception, IOException>::value, "");
    static_assert(std::is_base_of<Exception, ProtocolException>::value, "");
    static_assert(std::is_base_of<Exception, NotConnectedException>::value, "");
    static_assert(std::is_base_of<Exception, TypeMismatchException>::value, "");
    static_assert(std::is_base_of<Exception, InvalidIDException>::value, "");
    // Building these two must not throw, because an exception escaping from the constructor would
    // take the place of the error being reported. A constructor that loses its noexcept stops the
    // build here.
    static_assert(std::is_nothrow_constructible<IOException, unsigned long>::value, "");
    static_assert(std::is_nothrow_constructible<ProtocolException, ProtocolException::errorCode_t, bool, long>::value,
                  "");
}

} // namespace
