#include "nubo/io/detail/Platform.h"
#include "nubo/io/windows/Handles.h"
#include "nubo/io/windows/SysCalls.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace nubo {
namespace io {
namespace detail {

using windows::isPipe;
using windows::pipeOf;
using windows::socketOf;
using windows::sysCalls;

namespace {

using Clock = std::chrono::steady_clock;

// A socket with a time limit is non-blocking, and one may have been handed
// over so: wait for it rather than fail. 0 once it is ready, else the code:
// WSAETIMEDOUT after limitMs (>= 0) or what select says.
unsigned long awaitSocket(SOCKET s, bool writable, int limitMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{limitMs / 1000, (limitMs % 1000) * 1000};
    int n = sysCalls().select(0, writable ? nullptr : &set, writable ? &set : nullptr, nullptr,
                              limitMs < 0 ? nullptr : &limit);
    if (n == SOCKET_ERROR)
        return static_cast<unsigned long>(::WSAGetLastError());
    return n == 0 ? WSAETIMEDOUT : 0;
}

// A pipe is opened for overlapped I/O, one call at a time, and each call
// leaves its OVERLAPPED without an event: the system then signals the pipe's
// own handle when the call completes, which is what the limited wait waits
// on, so no event need travel with the handle.
//
// Ends the overlapped call on the pipe that started with the result
// started: waits for it up to limitMs (< 0: as long as it takes) and sets n.
// 0, or the code; ERROR_TIMEOUT once the limit ran out. The call is over
// whenever this returns, so that its OVERLAPPED may go.
unsigned long finishPipeCall(HANDLE pipe, OVERLAPPED& call, BOOL started, int limitMs, DWORD& n)
{
    n = 0;
    unsigned long error = 0;
    if (!started) {
        error = ::GetLastError();
        if (error != ERROR_IO_PENDING)
            return error;
        error = 0;
        if (limitMs >= 0) {
            DWORD woke = sysCalls().waitForSingleObject(pipe, static_cast<DWORD>(limitMs));
            if (woke == WAIT_TIMEOUT)
                error = ERROR_TIMEOUT;
            else if (woke != WAIT_OBJECT_0)
                error = ::GetLastError() != 0 ? ::GetLastError() : static_cast<unsigned long>(ERROR_GEN_FAILURE);
            if (error != 0)
                ::CancelIoEx(pipe, &call);
        }
    }
    // Bytes that arrived before the cancel took effect still count.
    if (sysCalls().getOverlappedResult(pipe, &call, &n, TRUE))
        return 0;
    DWORD code = ::GetLastError();
    return code == ERROR_OPERATION_ABORTED && error != 0 ? error : code;
}

unsigned long readPipe(HANDLE pipe, unsigned char* buffer, DWORD length, int limitMs, DWORD& n)
{
    OVERLAPPED call{};
    BOOL started = sysCalls().readFile(pipe, buffer, length, nullptr, &call);
    return finishPipeCall(pipe, call, started, limitMs, n);
}

unsigned long sendSocket(SOCKET s, const unsigned char* first, std::size_t firstLength,
                         const unsigned char* second, std::size_t secondLength, int limitMs)
{
    while (firstLength + secondLength != 0) {
        WSABUF parts[2];
        DWORD count = 0;
        // Lengths and the count sent are 32 bits: a larger request goes in
        // slices whose sum still fits.
        const std::size_t firstSlice = std::min<std::size_t>(firstLength, ULONG_MAX);
        const std::size_t secondSlice = std::min<std::size_t>(secondLength, ULONG_MAX - firstSlice);
        if (firstSlice != 0)
            parts[count++] = {static_cast<ULONG>(firstSlice),
                              reinterpret_cast<char*>(const_cast<unsigned char*>(first))};
        if (secondSlice != 0)
            parts[count++] = {static_cast<ULONG>(secondSlice),
                              reinterpret_cast<char*>(const_cast<unsigned char*>(second))};
        DWORD sent = 0;
        if (sysCalls().wsaSend(s, parts, count, &sent, 0, nullptr, nullptr) != 0) {
            unsigned long error = static_cast<unsigned long>(::WSAGetLastError());
            if (error == WSAEWOULDBLOCK && (error = awaitSocket(s, true, limitMs)) == 0)
                continue;
            return error;
        }
        std::size_t n = sent;
        if (n >= firstLength) {
            n -= firstLength;
            firstLength = 0;
            second += n;
            secondLength -= n;
        } else {
            first += n;
            firstLength -= n;
        }
    }
    return 0;
}

unsigned long writePipe(HANDLE pipe, const unsigned char* data, std::size_t length, int limitMs)
{
    while (length != 0) {
        OVERLAPPED call{};
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
        DWORD written = 0;
        BOOL started = sysCalls().writeFile(pipe, data, chunk, nullptr, &call);
        if (unsigned long error = finishPipeCall(pipe, call, started, limitMs, written))
            return error;
        data += written;
        length -= written;
    }
    return 0;
}

} // namespace

void closeNative(NativeHandle handle)
{
    if (isPipe(handle))
        ::CloseHandle(pipeOf(handle));
    else
        ::closesocket(socketOf(handle));
}

unsigned long sendAll(NativeHandle handle, const unsigned char* first, std::size_t firstLength,
                      const unsigned char* second, std::size_t secondLength, int limitMs)
{
    if (!isPipe(handle))
        return sendSocket(socketOf(handle), first, firstLength, second, secondLength, limitMs);
    unsigned long error = writePipe(pipeOf(handle), first, firstLength, limitMs);
    return error != 0 ? error : writePipe(pipeOf(handle), second, secondLength, limitMs);
}

std::size_t receiveAtLeast(NativeHandle handle, unsigned char* buffer, std::size_t min,
                           std::size_t max, int limitMs, unsigned long& error)
{
    std::size_t got = 0;
    while (got < min) {
        std::size_t room = std::min<std::size_t>(max - got, INT_MAX);
        if (isPipe(handle)) {
            // The server closing its end shows as ERROR_BROKEN_PIPE.
            DWORD n = 0;
            if ((error = readPipe(pipeOf(handle), buffer + got, static_cast<DWORD>(room), limitMs, n)) != 0)
                return got;
            got += n;
            continue;
        }
        int n = sysCalls().recv(socketOf(handle), reinterpret_cast<char*>(buffer + got),
                                static_cast<int>(room), 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            error = WSAECONNRESET;
            return got;
        }
        unsigned long code = static_cast<unsigned long>(::WSAGetLastError());
        if (code == WSAEWOULDBLOCK && (code = awaitSocket(socketOf(handle), false, limitMs)) == 0)
            continue;
        error = code;
        return got;
    }
    return got;
}

int waitEvents(Event* const* events, std::size_t count, int timeoutMs, unsigned long& error)
{
    // Sockets wait in select, which also reports a connect that failed (as
    // an exception); pipes have no readiness to wait on, so they are looked
    // at between short slices.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const int sliceMs = 5;

    std::size_t sockets = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (!isPipe(events[i]->handle))
            ++sockets;
    if (sockets > FD_SETSIZE) {
        error = WSAEINVAL;
        return -1;
    }

    for (;;) {
        int fired = 0;
        for (std::size_t i = 0; i < count; ++i) {
            Event& e = *events[i];
            if (!isPipe(e.handle))
                continue;
            DWORD available = 0;
            bool readable = (e.interest & Event::Readable) &&
                            (!sysCalls().peekNamedPipe(pipeOf(e.handle), nullptr, 0, nullptr, &available, nullptr) ||
                             available != 0);
            e.fired = readable || (e.interest & Event::Writable) != 0;
            fired += e.fired ? 1 : 0;
        }

        long long left = timeoutMs < 0 ? -1
                                       : std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    deadline - Clock::now())
                                                                    .count());
        int waitMs; // -1: no limit
        if (fired != 0)
            waitMs = 0;
        else if (sockets != count)
            waitMs = left < 0 ? sliceMs : static_cast<int>(std::min<long long>(left, sliceMs));
        else
            waitMs = static_cast<int>(left);

        if (sockets != 0) {
            fd_set readable, writable, failed;
            FD_ZERO(&readable);
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            for (std::size_t i = 0; i < count; ++i) {
                Event& e = *events[i];
                if (isPipe(e.handle))
                    continue;
                if (e.interest & Event::Readable)
                    FD_SET(socketOf(e.handle), &readable);
                if (e.interest & Event::Writable)
                    FD_SET(socketOf(e.handle), &writable);
                if (e.interest & Event::Writable)
                    FD_SET(socketOf(e.handle), &failed);
            }
            timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
            int n = sysCalls().select(0, &readable, &writable, &failed, waitMs < 0 ? nullptr : &limit);
            if (n == SOCKET_ERROR) {
                error = static_cast<unsigned long>(::WSAGetLastError());
                return -1;
            }
            for (std::size_t i = 0; i < count; ++i) {
                Event& e = *events[i];
                if (isPipe(e.handle))
                    continue;
                SOCKET s = socketOf(e.handle);
                // Several events may share a socket: each sees its own interest
                // only. A failed connect shows in the exception set.
                e.fired = ((e.interest & Event::Readable) && FD_ISSET(s, &readable)) ||
                          ((e.interest & Event::Writable) && (FD_ISSET(s, &writable) || FD_ISSET(s, &failed)));
                fired += e.fired ? 1 : 0;
            }
        } else if (fired == 0 && waitMs > 0) {
            ::Sleep(static_cast<DWORD>(waitMs));
        }

        if (fired != 0)
            return fired;
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return 0;
    }
}

unsigned long timedOutErrorCode(bool localChannel) { return localChannel ? ERROR_TIMEOUT : WSAETIMEDOUT; }

unsigned long protocolErrorCode() { return ERROR_INVALID_DATA; }

unsigned long outOfMemoryErrorCode() { return ERROR_NOT_ENOUGH_MEMORY; }

unsigned long noAddressErrorCode() { return WSAEADDRNOTAVAIL; }

} // namespace detail
} // namespace io
} // namespace nubo
