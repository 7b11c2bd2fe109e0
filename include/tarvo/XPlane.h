// SPDX-License-Identifier: MIT
/// @file XPlane.h
/// @brief tarvo::XPlane, one connection with the simulator's plugin.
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

/// One connection with the simulator's remote-access plugin.
///
/// Every operation is one blocking request and reply; use an object from one
/// thread at a time. Failures throw: NotConnectedException without a
/// connection, IOException when the transport fails (the connection then
/// stays failed until disconnect()), ProtocolException when the plugin
/// refuses (the connection stays usable). Arguments the call cannot use throw
/// before anything is sent and leave the connection as it was:
/// `std::invalid_argument` for a null name, text or buffer (a null buffer
/// with a length of 0 is allowed), `std::out_of_range` for a length, offset
/// or count beyond the 32-bit field that carries it.
class TARVO_API XPlane {
public:
    /// The plugin's TCP port unless told otherwise.
    static constexpr unsigned short defaultTCPPort = 22610;
    /// The local channel's name unless told otherwise: "tarvo".
    static const char* const defaultChannel;

    /// Not connected; nothing is opened until a connect call.
    XPlane();
    /// Disconnects and destroys every batch created through the object.
    ~XPlane();
    XPlane(const XPlane&) = delete;
    XPlane& operator=(const XPlane&) = delete;

    /// @name Connecting
    /// Each connect does nothing while a connection exists, healthy or
    /// failed: a failed one must be disconnect()ed first. A successful
    /// connect registers the registered batches again. Throws IOException
    /// when the channel or the host cannot be reached (the object stays
    /// unconnected), and what registering a batch again throws when that
    /// fails. The object is then connected, and that batch and those not yet
    /// tried keep the IDs of the earlier connection, which are never sent:
    /// their registerInXPlane() or execute() registers them on this
    /// connection, and so does a connect after disconnect().
    ///@{

    /// The local channel of the default name (on Windows, the named pipe of
    /// that name).
    void connect();
    /// TCP to @p address (a host name or IPv4 address) and @p port. Text that
    /// names no IPv4 host throws IOException with EADDRNOTAVAIL (Windows:
    /// WSAEADDRNOTAVAIL), a resolver that cannot answer now with EAGAIN
    /// (Windows: WSATRY_AGAIN). A host name goes to the system's resolver,
    /// which no time limit bounds (see setTimeout()).
    void connectTCP(const std::string& address, unsigned short port = defaultTCPPort);
    /// The local channel under another name than the default.
    void connectLocal(const std::string& channelName);
    ///@}
    /// Closes the connection, if any; batches stay and may be used again
    /// after a new connect.
    void disconnect() noexcept;
    /// Whether there is a stream, healthy or failed: a failed one stays until
    /// disconnect(). hasFailed() tells the two apart.
    bool isConnected() const { return stream != nullptr; }

    /// @cond INTERNAL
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
    /// @endcond

    /// @name Single datarefs
    /// One request each. @p name is the dataref's full name; @p offset is the
    /// first element of an array. Throw as the class says, ProtocolException
    /// for an unknown dataref, another type or an offset the plugin refuses.
    ///@{

    /// Reads an int dataref.
    int getInt(const char* name);
    /// Reads a float dataref.
    float getFloat(const char* name);
    /// Reads a double dataref.
    double getDouble(const char* name);

    /// Caller-buffer getter: @p dest has room for @p length elements; returns
    /// how many were stored.
    std::size_t getFloatArray(const char* name, float* dest, std::size_t length, std::size_t offset);
    /// Caller-buffer getter of an int array; as getFloatArray().
    std::size_t getIntArray(const char* name, int* dest, std::size_t length, std::size_t offset);
    /// Caller-buffer getter of a byte array; as getFloatArray().
    std::size_t getByteArray(const char* name, unsigned char* dest, std::size_t length, std::size_t offset);

    /// Allocating getter: every element from @p offset on, in a `new[]` array
    /// the caller `delete[]`s; @p length receives the element count.
    float* getFloatArray(const char* name, std::size_t& length, std::size_t offset);
    /// Allocating getter of an int array; as the allocating getFloatArray().
    int* getIntArray(const char* name, std::size_t& length, std::size_t offset);
    /// Allocating getter of a byte array; as the allocating getFloatArray().
    unsigned char* getByteArray(const char* name, std::size_t& length, std::size_t offset);

    /// A byte-array dataref as text, up to its first zero byte.
    std::string getString(const char* name, std::size_t offset);

    /// Writes an int dataref.
    void setInt(const char* name, int value);
    /// Writes a float dataref.
    void setFloat(const char* name, float value);
    /// Writes a double dataref.
    void setDouble(const char* name, double value);
    /// Writes @p length elements from @p values, from element @p offset on.
    void setFloatArray(const char* name, const float* values, std::size_t length, std::size_t offset);
    /// Writes an int array; as setFloatArray().
    void setIntArray(const char* name, const int* values, std::size_t length, std::size_t offset);
    /// Writes a byte array; as setFloatArray().
    void setByteArray(const char* name, const unsigned char* values, std::size_t length, std::size_t offset);
    /// Exactly @p length bytes: the text, zero-padded when shorter, cut when
    /// longer.
    void setString(const char* name, const char* value, std::size_t length, std::size_t offset);
    ///@}

    /// @name Services
    /// One request each; they throw as the class says.
    ///@{

    /// The simulator's three version numbers, in the plugin's order.
    void getVersions(int& first, int& second, int& third);
    /// Makes the simulator reload its plugins.
    void reloadPlugins();
    /// Makes the simulator save the situation to @p path, in its own terms.
    void saveSituation(const char* path);
    /// Shows @p message on the simulator's screen for @p duration seconds.
    void showMessage(const char* message, float duration);
    /// Registers @p length hotkey codes, replacing earlier ones.
    void registerHotkeys(const unsigned short* codes, std::size_t length);
    /// Fills exactly @p length state bytes, one per registered code (zeros
    /// past what the plugin sent).
    void queryHotkeys(unsigned char* states, std::size_t length);
    /// Unregisters every hotkey.
    void unregisterHotkeys();
    ///@}

    /// @name Batches
    /// Created empty, owned by this object and destroyed with it or by
    /// destroyMultiBuffer(); registered ones are registered again on every
    /// successful connect. Creating sends nothing and throws nothing but
    /// `std::bad_alloc`.
    ///@{

    /// A new batch for reading.
    MultiGetter& createMultiGetter();
    /// A new batch for writing.
    MultiSetter& createMultiSetter();
    /// Destroys @p buffer, unregistering it first when registered (a failure
    /// there is ignored). False, changing nothing, for a batch of another
    /// object. Never throws.
    bool destroyMultiBuffer(MultiBuffer& buffer);
    ///@}

    /// @name Extensions: time limit and stream state
    ///@{

    /// A time limit, 0 (the default) for none; negative throws
    /// std::invalid_argument. It bounds connecting as a whole, except the
    /// resolution of a host name: the system's resolver cannot be bounded
    /// without a thread of the library's own, so it takes as long as it is
    /// configured to (on Linux resolv.conf's timeout and attempts), and a
    /// program that must not wait for it passes an IPv4 address. Separately
    /// it bounds each wait for the plugin during a request: for the channel
    /// to take bytes and for reply bytes to arrive. It is not a total per
    /// request, so a large reply that keeps arriving is never cut off. When
    /// it runs out the stream fails with IOException of code ETIMEDOUT (on
    /// Windows WSAETIMEDOUT over TCP, ERROR_TIMEOUT over the pipe), because
    /// the rest of the reply could no longer be read in step; disconnect()
    /// and a new connect recover. Signals that interrupt a wait (with
    /// SA_RESTART or without) do not start the limit afresh. Takes effect at
    /// once, also on the open connection, and stays for later connects.
    void setTimeout(std::chrono::milliseconds limit);
    /// The time limit set by setTimeout(); 0 for none.
    std::chrono::milliseconds getTimeout() const { return timeout; }
    /// Connected, but the stream failed: every request throws IOException
    /// until disconnect() and a new connect. Never throws.
    bool hasFailed() const { return stream != nullptr && stream->getErrorCode() != 0; }
    /// The failed stream's error code (as IOException would carry it), or 0.
    unsigned long getErrorCode() const { return stream != nullptr ? stream->getErrorCode() : 0; }
    ///@}

    /// @cond INTERNAL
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
    /// @endcond
};

} // namespace tarvo
