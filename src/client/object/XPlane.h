#pragma once

#include "Exceptions.h"
#include "Export.h"

#include "nubo/io/BufferedStream.h"
#include "nubo/io/DataStream.h"
#include "nubo/io/Waiter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace tarvo {

class MultiBuffer;
class MultiGetter;
class MultiSetter;

// One connection with the simulator's remote-access plugin. Every operation
// is one blocking request and reply; use an object from one thread at a time.
class TARVO_API XPlane {
public:
    static constexpr unsigned short defaultTCPPort = 22610;
    static const char* const defaultChannel; // "tarvo"

    XPlane();
    ~XPlane();
    XPlane(const XPlane&) = delete;
    XPlane& operator=(const XPlane&) = delete;

    // Both do nothing while a socket exists, healthy or failed: a failed
    // connection must be disconnect()ed first.
    void connect();
    void connectTCP(const std::string& address, unsigned short port = defaultTCPPort);
    // The local channel under another name than the default.
    void connectLocal(const std::string& channelName);
    void disconnect() noexcept;
    // Whether there is a stream, healthy or failed: a failed one stays until
    // disconnect(). hasFailed() tells the two apart.
    bool isConnected() const { return stream != nullptr; }

    // Throws NotConnectedException without a stream, IOException with a
    // failed one.
    void checkStream() const
    {
        if (!stream)
            throwNotConnected();
        if (stream->getErrorCode() != 0)
            throwIOError(stream->getErrorCode());
    }
    // Reads a single (multi false) or batch result frame and throws for a
    // result other than RESULT_OK.
    void checkResult(bool multi);
    static void checkResult(unsigned char result, bool hasParameter, long parameter);

    // ---- single datarefs -----------------------------------------------------
    int getInt(const char* name);
    float getFloat(const char* name);
    double getDouble(const char* name);

    // Caller-buffer getters: dest has room for length elements; returns how
    // many were stored.
    std::size_t getFloatArray(const char* name, float* dest, std::size_t length, std::size_t offset);
    std::size_t getIntArray(const char* name, int* dest, std::size_t length, std::size_t offset);
    std::size_t getByteArray(const char* name, unsigned char* dest, std::size_t length, std::size_t offset);

    // Allocating getters: every element from offset on, in a new[] array the
    // caller delete[]s; length receives the element count.
    float* getFloatArray(const char* name, std::size_t& length, std::size_t offset);
    int* getIntArray(const char* name, std::size_t& length, std::size_t offset);
    unsigned char* getByteArray(const char* name, std::size_t& length, std::size_t offset);

    // A byte-array dataref as text, up to its first zero byte.
    std::string getString(const char* name, std::size_t offset);

    void setInt(const char* name, int value);
    void setFloat(const char* name, float value);
    void setDouble(const char* name, double value);
    void setFloatArray(const char* name, const float* values, std::size_t length, std::size_t offset);
    void setIntArray(const char* name, const int* values, std::size_t length, std::size_t offset);
    void setByteArray(const char* name, const unsigned char* values, std::size_t length, std::size_t offset);
    // Exactly length bytes: the text, zero-padded when shorter, cut when longer.
    void setString(const char* name, const char* value, std::size_t length, std::size_t offset);

    // ---- services ------------------------------------------------------------
    void getVersions(int& first, int& second, int& third);
    void reloadPlugins();
    void saveSituation(const char* path);
    void showMessage(const char* message, float duration);
    void registerHotkeys(const unsigned short* codes, std::size_t length);
    // Fills exactly length state bytes (zeros past what the plugin sent).
    void queryHotkeys(unsigned char* states, std::size_t length);
    void unregisterHotkeys();

    // ---- batches -------------------------------------------------------------
    // Owned by this object; registered ones are registered again on every
    // successful connect.
    MultiGetter& createMultiGetter();
    MultiSetter& createMultiSetter();
    // False, changing nothing, for a batch of another connection.
    bool destroyMultiBuffer(MultiBuffer& buffer);

    // ---- extensions: time limit and stream state -----------------------------
    // A time limit, 0 (the default) for none; negative throws
    // std::invalid_argument. It bounds connecting as a whole and, separately,
    // each wait for the plugin during a request: for the channel to take
    // bytes and for reply bytes to arrive. It is not a total per request, so
    // a large reply that keeps arriving is never cut off. When it runs out
    // the stream fails with IOException of code ETIMEDOUT (on Windows
    // WSAETIMEDOUT over TCP, ERROR_TIMEOUT over the pipe), because the rest
    // of the reply could no longer be read in step; disconnect() and a new
    // connect recover. Takes effect at once, also on the open connection, and
    // stays for later connects. On the Windows pipe writes are not bounded.
    void setTimeout(std::chrono::milliseconds limit);
    std::chrono::milliseconds getTimeout() const { return timeout; }
    // Connected, but the stream failed: every request throws IOException
    // until disconnect() and a new connect. Never throws.
    bool hasFailed() const { return stream != nullptr && stream->getErrorCode() != 0; }
    // The failed stream's error code (as IOException would carry it), or 0.
    unsigned long getErrorCode() const { return stream != nullptr ? stream->getErrorCode() : 0; }

protected:
    void getScalar(const char* name, unsigned char type);
    long long getArray(const char* name, unsigned char type, long long length, std::size_t offset);
    void setScalar(const char* name, unsigned char type);
    void setArray(const char* name, unsigned char type, std::size_t length, std::size_t offset);

private:
    friend class MultiBuffer;
    friend class MultiGetter;
    friend class MultiSetter;

    template <class Socket> void connect(std::unique_ptr<Socket> socket);
    // The time limit's part of connecting: the candidate gets the limit, and
    // each wait of the connect loop ends by the deadline.
    std::chrono::steady_clock::time_point startConnecting(nubo::io::BufferedStream& candidate) const;
    void awaitConnect(const nubo::io::BufferedStream& candidate, std::chrono::steady_clock::time_point deadline);
    int waitLimit() const;
    std::size_t getArrayInto(const char* name, unsigned char type, void* dest, std::size_t length,
                             std::size_t offset);
    template <class T> T* getArrayNew(const char* name, unsigned char type, std::size_t& length,
                                      std::size_t offset);
    void sendArray(const char* name, unsigned char type, const void* values, std::size_t length,
                   std::size_t offset);
    // Fails the stream for a reply that cannot be located, then throws.
    [[noreturn]] void failProtocol();

    [[noreturn]] static void throwNotConnected();
    [[noreturn]] static void throwIOError(unsigned long code);

    nubo::io::Waiter waiter;
    // Counts successful connects: a batch's ID is valid on the connection of
    // the count it was issued under only.
    std::uint64_t connection = 0;
    std::unique_ptr<nubo::io::BufferedStream> socket;
    std::unique_ptr<nubo::io::DataStream> stream;
    std::set<MultiBuffer*> multiBuffers;

    // Extension: 0 is none.
    std::chrono::milliseconds timeout{0};
};

} // namespace tarvo
