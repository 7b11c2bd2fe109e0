#pragma once

#include "Exceptions.h"
#include "Export.h"

#include "nubo/io/BufferedStream.h"
#include "nubo/io/DataStream.h"
#include "nubo/io/Waiter.h"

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
};

} // namespace tarvo
