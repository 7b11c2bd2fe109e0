#pragma once

#include "Export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

class XPlane;

// A batch of datarefs whose values lie side by side in one value buffer and
// travel in one exchange. Created, owned and destroyed by an XPlane.
class TARVO_API MultiBuffer {
public:
    struct TARVO_API DataRef {
        std::string name;
        unsigned char type;
        std::size_t length;     // arrays: elements covered; scalars: 0
        std::size_t offset;     // arrays: first element in the simulator's array
        std::size_t dataOffset; // byte position of the entry's area

        bool isArray() const;
        std::size_t getSize() const;
    };

    virtual ~MultiBuffer();
    MultiBuffer(const MultiBuffer&) = delete;
    MultiBuffer& operator=(const MultiBuffer&) = delete;

    // ---- definition: each returns the new entry's index and discards the
    // values held so far.
    std::size_t addInt(const std::string& name);
    std::size_t addFloat(const std::string& name);
    std::size_t addDouble(const std::string& name);
    std::size_t addFloatArray(const std::string& name, std::size_t length, std::size_t offset);
    std::size_t addIntArray(const std::string& name, std::size_t length, std::size_t offset);
    std::size_t addByteArray(const std::string& name, std::size_t length, std::size_t offset);

    // Whether a value buffer exists afterwards (false only for an empty batch).
    bool finalize() const;

    // ---- values; every accessor checks the index and the type first.
    void setInt(std::size_t datarefID, int value);
    int getInt(std::size_t datarefID) const;
    int& getIntRef(std::size_t datarefID);
    const int& getIntRef(std::size_t datarefID) const;

    void setFloat(std::size_t datarefID, float value);
    float getFloat(std::size_t datarefID) const;
    float& getFloatRef(std::size_t datarefID);
    const float& getFloatRef(std::size_t datarefID) const;

    void setDouble(std::size_t datarefID, double value);
    double getDouble(std::size_t datarefID) const;
    double& getDoubleRef(std::size_t datarefID);
    const double& getDoubleRef(std::size_t datarefID) const;

    // Copies are clipped to the entry: a count of 0 or past the end means
    // everything from offset on. They return the number of elements copied.
    std::size_t setFloatArray(std::size_t datarefID, const float* values, std::size_t count, std::size_t offset);
    std::size_t getFloatArray(std::size_t datarefID, float* values, std::size_t count, std::size_t offset) const;
    const float* getFloatArray(std::size_t datarefID, std::size_t offset) const;

    std::size_t setIntArray(std::size_t datarefID, const int* values, std::size_t count, std::size_t offset);
    std::size_t getIntArray(std::size_t datarefID, int* values, std::size_t count, std::size_t offset) const;
    const int* getIntArray(std::size_t datarefID, std::size_t offset) const;

    std::size_t setByteArray(std::size_t datarefID, const unsigned char* values, std::size_t count,
                             std::size_t offset);
    std::size_t getByteArray(std::size_t datarefID, unsigned char* values, std::size_t count,
                             std::size_t offset) const;
    const unsigned char* getByteArray(std::size_t datarefID, std::size_t offset) const;

    std::size_t setString(std::size_t datarefID, const std::string& value, std::size_t offset);
    std::string getString(std::size_t datarefID, std::size_t offset) const;
    const char* getStringPtr(std::size_t datarefID, std::size_t offset) const;

    // ---- registration and execution
    // IDs are the plugin's per connection. A batch whose re-registration on
    // connect failed still shows its old ID and counts as registered, so the
    // next connect tries again, but that ID is never sent: execute()
    // registers the batch on this connection first (a refusal executes
    // nothing), and unregistering or destroying it sends nothing.
    void writeSpec(unsigned char command) const;
    void registerInXPlane();
    void unregisterFromXPlane();
    bool unregisterSafelyFromXPlane() noexcept;
    void forgetRegistration();
    void reregisterInXPlane();
    void execute();

    // ---- inspection
    std::size_t getDataRefCount() const { return dataRefs.size(); }
    const DataRef& getDataRef(std::size_t datarefID) const;
    std::int32_t getRegistrationID() const { return registrationID; }
    bool isRegistered() const { return registrationID >= 0; }
    bool isFinalized() const { return data != nullptr; }
    XPlane& getXPlane() const { return xplane; }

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
};

} // namespace tarvo
