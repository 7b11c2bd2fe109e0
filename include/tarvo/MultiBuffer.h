// SPDX-License-Identifier: MIT
/// @file MultiBuffer.h
/// @brief tarvo::MultiBuffer, what the two kinds of batch share.
#pragma once

#include "Export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

class XPlane;

/// A batch of datarefs whose values lie side by side in one value buffer and
/// travel in one exchange. Created, owned and destroyed by an XPlane (see
/// XPlane::createMultiGetter()); a MultiGetter fills the values, a
/// MultiSetter sends them.
///
/// Entries are numbered from 0 in the order they were added. The value
/// accessors throw InvalidIDException for an index past the last entry and
/// TypeMismatchException for an entry of another type; nothing else.
class TARVO_API MultiBuffer {
public:
    /// One entry of the batch.
    struct TARVO_API DataRef {
        std::string name;       ///< the dataref's full name
        unsigned char type;     ///< its type code (TYPE_INT ... TYPE_BYTE_ARRAY)
        std::size_t length;     ///< arrays: elements covered; scalars: 0
        std::size_t offset;     ///< arrays: first element in the simulator's array
        std::size_t dataOffset; ///< byte position of the entry's area

        /// Whether the type is one of the array types.
        bool isArray() const;
        /// Bytes of the entry's area in the value buffer.
        std::size_t getSize() const;
    };

    /// Unregisters a registered batch (a failure there is ignored). Use
    /// XPlane::destroyMultiBuffer() for a batch the XPlane owns.
    virtual ~MultiBuffer();
    MultiBuffer(const MultiBuffer&) = delete;
    MultiBuffer& operator=(const MultiBuffer&) = delete;

    /// @name Definition
    /// Each returns the new entry's index and discards the values held so
    /// far; nothing is sent. @p length is the number of array elements the
    /// entry covers and @p offset the first of them. Throws
    /// `std::length_error` for an entry too large for any value buffer; a
    /// length or offset beyond the 32-bit wire fields is refused later, by
    /// execute() and registerInXPlane(), with `std::out_of_range`.
    ///@{

    /// Adds an int entry.
    std::size_t addInt(const std::string& name);
    /// Adds a float entry.
    std::size_t addFloat(const std::string& name);
    /// Adds a double entry.
    std::size_t addDouble(const std::string& name);
    /// Adds a float array entry.
    std::size_t addFloatArray(const std::string& name, std::size_t length, std::size_t offset);
    /// Adds an int array entry.
    std::size_t addIntArray(const std::string& name, std::size_t length, std::size_t offset);
    /// Adds a byte array entry (also for text).
    std::size_t addByteArray(const std::string& name, std::size_t length, std::size_t offset);
    ///@}

    /// Lays out the value buffer, zeroed, if there is none; the accessors and
    /// execute() do so themselves. Whether a value buffer exists afterwards
    /// (false only for an empty batch).
    bool finalize() const;

    /// @name Scalar values
    /// Read and write the value buffer only; execute() moves the values.
    /// References stay valid until the next add.
    ///@{

    /// Stores an int entry's value.
    void setInt(std::size_t datarefID, int value);
    /// An int entry's value.
    int getInt(std::size_t datarefID) const;
    /// An int entry's value in place.
    int& getIntRef(std::size_t datarefID);
    /// An int entry's value in place, read-only.
    const int& getIntRef(std::size_t datarefID) const;

    /// Stores a float entry's value.
    void setFloat(std::size_t datarefID, float value);
    /// A float entry's value.
    float getFloat(std::size_t datarefID) const;
    /// A float entry's value in place.
    float& getFloatRef(std::size_t datarefID);
    /// A float entry's value in place, read-only.
    const float& getFloatRef(std::size_t datarefID) const;

    /// Stores a double entry's value.
    void setDouble(std::size_t datarefID, double value);
    /// A double entry's value.
    double getDouble(std::size_t datarefID) const;
    /// A double entry's value in place.
    double& getDoubleRef(std::size_t datarefID);
    /// A double entry's value in place, read-only.
    const double& getDoubleRef(std::size_t datarefID) const;
    ///@}

    /// @name Array and text values
    /// Copies are clipped to the entry: a @p count of 0 or past the end means
    /// everything from element @p offset on; they return the number of
    /// elements copied. A null @p values array throws `std::invalid_argument`
    /// when a copy would touch it. Pointers stay valid until the next add.
    ///@{

    /// Copies float elements into the entry.
    std::size_t setFloatArray(std::size_t datarefID, const float* values, std::size_t count, std::size_t offset);
    /// Copies float elements out of the entry.
    std::size_t getFloatArray(std::size_t datarefID, float* values, std::size_t count, std::size_t offset) const;
    /// The entry's float elements from @p offset on, in place.
    const float* getFloatArray(std::size_t datarefID, std::size_t offset) const;

    /// Copies int elements into the entry.
    std::size_t setIntArray(std::size_t datarefID, const int* values, std::size_t count, std::size_t offset);
    /// Copies int elements out of the entry.
    std::size_t getIntArray(std::size_t datarefID, int* values, std::size_t count, std::size_t offset) const;
    /// The entry's int elements from @p offset on, in place.
    const int* getIntArray(std::size_t datarefID, std::size_t offset) const;

    /// Copies bytes into the entry.
    std::size_t setByteArray(std::size_t datarefID, const unsigned char* values, std::size_t count,
                             std::size_t offset);
    /// Copies bytes out of the entry.
    std::size_t getByteArray(std::size_t datarefID, unsigned char* values, std::size_t count,
                             std::size_t offset) const;
    /// The entry's bytes from @p offset on, in place.
    const unsigned char* getByteArray(std::size_t datarefID, std::size_t offset) const;

    /// Stores text in a byte array entry from @p offset on, clipped to it.
    std::size_t setString(std::size_t datarefID, const std::string& value, std::size_t offset);
    /// A byte array entry as text, from @p offset up to its first zero byte.
    std::string getString(std::size_t datarefID, std::size_t offset) const;
    /// A byte array entry's bytes from @p offset on, in place, as characters.
    const char* getStringPtr(std::size_t datarefID, std::size_t offset) const;
    ///@}

    /// @name Registration and execution
    /// These send; they throw as XPlane's requests do, and
    /// `std::out_of_range` before anything is sent for a batch whose lengths,
    /// offsets or entry count the 32-bit wire fields cannot carry.
    ///
    /// IDs are the plugin's per connection. A batch whose re-registration on
    /// connect failed still shows its old ID and counts as registered, but
    /// that ID is never sent: registerInXPlane() and execute() register the
    /// batch on this connection first (a refusal throws there and executes
    /// nothing; the batch keeps its old ID, so they and the next connect try
    /// again), and unregistering or destroying it sends nothing.
    ///@{

    /// @cond INTERNAL
    void writeSpec(unsigned char command) const;
    /// @endcond
    /// Registers the batch with the plugin, if not registered on this
    /// connection (a batch still showing the ID of an earlier connection is
    /// registered anew); an empty batch sends nothing.
    void registerInXPlane();
    /// Unregisters the batch, if registered.
    void unregisterFromXPlane();
    /// As unregisterFromXPlane(), but never throws: false when it failed (the
    /// batch then counts as unregistered).
    bool unregisterSafelyFromXPlane() noexcept;
    /// Counts the batch as unregistered without sending anything.
    void forgetRegistration();
    /// Registers a registered batch again under a new ID, as a connect does.
    void reregisterInXPlane();
    /// Reads (MultiGetter) or writes (MultiSetter) every entry in one
    /// exchange, through the registration when there is one. An empty batch
    /// still exchanges a request with no entries and its answer.
    void execute();
    ///@}

    /// @name Inspection
    /// These send nothing and throw nothing but as noted.
    ///@{

    /// The number of entries.
    std::size_t getDataRefCount() const { return dataRefs.size(); }
    /// An entry; InvalidIDException for an index past the last.
    const DataRef& getDataRef(std::size_t datarefID) const;
    /// The plugin's ID for the batch, or -1 when not registered.
    std::int32_t getRegistrationID() const { return registrationID; }
    /// Whether the batch counts as registered.
    bool isRegistered() const { return registrationID >= 0; }
    /// Whether a value buffer exists.
    bool isFinalized() const { return data != nullptr; }
    /// The connection object the batch belongs to.
    XPlane& getXPlane() const { return xplane; }
    ///@}

    /// @cond INTERNAL
protected:
    MultiBuffer(XPlane& xplane, unsigned char registerCommand, unsigned char unregisterCommand);

    virtual void doExecute() = 0;
    virtual void doExecuteUnregistered() = 0;

    // Refuses, before anything is sent, a batch whose lengths, offsets or
    // entry count the 32-bit wire fields cannot carry.
    void requireSendable() const;
    // A request with the whole specification as one block: a command byte
    // that the sender sets, the entry count, then each entry's name, type
    // and, for arrays, length and offset; with values, each followed by room
    // for the entry's value. Encoded once per definition, so that the request
    // leaves in one send (one write on a pipe too), and dropped by the next
    // add like the value buffer.
    struct Encoded {
        struct Value {
            std::size_t at;   // in bytes
            std::size_t from; // in the value buffer
            std::size_t size;
        };
        std::vector<unsigned char> bytes;
        std::vector<Value> values;
    };
    Encoded& encoded(bool withValues) const;
    unsigned char* area(const DataRef& ref) const { return data.get() + ref.dataOffset; }

    std::vector<DataRef> dataRefs;
    mutable std::unique_ptr<unsigned char[]> data;
    XPlane& xplane;
    unsigned char registerCommand;
    unsigned char unregisterCommand;
    std::int32_t registrationID = -1;

    // Entries that move as one block: one array entry, or a run of scalars
    // whose areas touch. Built with the value buffer, so an execution does
    // not walk the entries.
    struct Span {
        std::size_t first; // index of the first entry
        std::size_t begin; // byte range in the value buffer
        std::size_t end;
        bool array;
    };
    mutable std::vector<Span> spans;
    mutable Encoded specification;
    mutable Encoded specificationWithValues;

private:
    const DataRef& getDataRef(std::size_t datarefID, unsigned char type) const;
    void unfinalize();
    std::size_t add(const std::string& name, unsigned char type, std::size_t length, std::size_t offset,
                    std::size_t alignment);
    std::size_t copyIn(std::size_t datarefID, unsigned char type, const void* values, std::size_t count,
                       std::size_t offset);
    std::size_t copyOut(std::size_t datarefID, unsigned char type, void* values, std::size_t count,
                        std::size_t offset) const;
    const unsigned char* pointerTo(std::size_t datarefID, unsigned char type, std::size_t offset) const;

    // Set by an add after registration: the plugin's layout for the ID is
    // stale even once the buffer is finalized again.
    bool definitionChanged = false;
    // Some length or offset exceeds what an int32 wire field carries.
    bool unsendable = false;
    // The connection (XPlane's count of connects) that issued registrationID.
    std::uint64_t registeredOn = 0;
    // Registered, but under an ID of an earlier connection: that number may
    // name another batch now, so it is never sent.
    bool registeredBefore() const;
    /// @endcond
};

} // namespace tarvo
