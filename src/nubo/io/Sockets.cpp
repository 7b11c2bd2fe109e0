/*
 * Connects buffered streams over the local channel or TCP, one step per connect() call. A pending
 * step registers the stream for writability, and the next call withdraws that and carries on. The
 * local socket repeats openLocal with the same handle, while TCP starts once and then only asks
 * whether the attempt has finished. The wait limit is put in force after the connection is made.
 */
#include "nubo/io/Sockets.h"

#include "nubo/io/detail/Platform.h"

namespace nubo {
namespace io {

namespace {

// What str2address gives for text it cannot convert: 255.255.255.255.
constexpr unsigned long noAddress = 0xFFFFFFFFul;

// Pending gives false with no error set, which tells the caller to wait and call again.
bool finish(BufferedStream& stream, detail::Progress progress, unsigned long error)
{
    if (progress == detail::Progress::Failed)
        stream.fail(error);
    return progress == detail::Progress::Done;
}

} // namespace

LocalConnector::~LocalConnector() = default;
TCPConnector::~TCPConnector() = default;

// ---- local channel ---------------------------------------------------------

LocalClientSocket::LocalClientSocket(const std::string& n, Waiter& waiter, std::size_t readBufferSize,
                                     std::size_t writeBufferSize)
    : BufferedStream(waiter, readBufferSize, writeBufferSize), name(n)
{
    // timedOutError passes this on to choose the time-out code.
    localChannel = true;
}

bool LocalClientSocket::connect()
{
    if (getErrorCode() != 0)
        return false;
    stopAwaiting();

    NativeHandle handle = getHandle();
    unsigned long error = 0;
    detail::Progress progress = detail::openLocal(name, handle, getWaitLimit(), error);
    // Stored even after a failure, since openLocal may have opened a handle that the stream must
    // close.
    setHandle(handle);
    // Without a handle there is nothing to wait on, and the caller simply tries again.
    if (progress == detail::Progress::Pending && handle != invalidHandle)
        awaitWritable();
    return finish(*this, progress, error) && applyWaitLimit();
}

// ---- TCP ---------------------------------------------------------------------

in_addr TCPClientSocket::str2address(const std::string& host)
{
    in_addr result{};
    // The code is lost here; resolve keeps it. The all-ones value reads the same in either byte
    // order.
    if (resolve(host, result) != 0)
        result.s_addr = static_cast<decltype(result.s_addr)>(noAddress);
    return result;
}

unsigned long TCPClientSocket::resolve(const std::string& host, in_addr& address)
{
    // c_str() would end at an embedded zero byte, so "host\0x" would be looked up as "host".
    if (host.empty() || host.find('\0') != std::string::npos)
        return detail::noAddressErrorCode();
    return detail::parseIPv4(host, address);
}

TCPClientSocket::TCPClientSocket(const in_addr& a, unsigned short p, Waiter& waiter,
                                 std::size_t readBufferSize, std::size_t writeBufferSize)
    : BufferedStream(waiter, readBufferSize, writeBufferSize), address(a), port(p)
{
}

bool TCPClientSocket::connect()
{
    if (getErrorCode() != 0)
        return false;

    unsigned long error = 0;
    detail::Progress progress;
    // Having been registered means a connect is under way on the current handle, so no second
    // socket is opened.
    if (stopAwaiting()) {
        progress = detail::finishConnect(getHandle(), error);
    } else {
        // Never let unconvertible text reach anywhere, 255.255.255.255 least of all.
        if (address.s_addr == static_cast<decltype(address.s_addr)>(noAddress)) {
            fail(detail::noAddressErrorCode());
            return false;
        }
        NativeHandle handle = detail::openTCP(error);
        if (handle == invalidHandle) {
            fail(error);
            return false;
        }
        // Handed to the stream before connecting, so that a failed attempt still gets its handle
        // closed.
        setHandle(handle);
        progress = detail::startConnect(handle, address, port, error);
    }
    if (progress == detail::Progress::Pending)
        awaitWritable();
    return finish(*this, progress, error) && applyWaitLimit();
}

} // namespace io
} // namespace nubo
