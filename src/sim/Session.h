#pragma once

// The plugin's side of one connection: decodes requests from bytes and
// produces reply bytes, with no socket in sight, so it can be driven by
// tests and fuzzers directly. Each session keeps its own registrations and
// hotkeys; the IDs come from a Registrations shared by the connections of
// one run, or from the session's own (from 0).

#include "sim/Backend.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo {
namespace sim {

struct Verdict {
    enum Kind {
        NeedMore, // the request is incomplete: call again with at least `needed` bytes
        Reply,    // a reply was appended; `consumed` bytes of input were used
        Close     // a reply was appended, then the connection must end
    } kind;
    std::size_t consumed = 0;
    std::size_t needed = 0;
    // NeedMore: the request takes at least this many bytes in all (>=
    // needed), a hint for waiting; a refusal may come before them.
    std::size_t expected = 0;
};

// Registration IDs unique across the connections that share it, so that an
// ID from another (or an earlier) connection is "invalid ID" rather than
// someone else's batch. For setters it also keeps how many value bytes an
// execution carries, live or recently unregistered, so that the execution
// of a setter ID that is not the connection's own can be read past in step.
class Registrations {
public:
    // The next ID, or none once every non-negative int32 has been given.
    // setterBytes: the value bytes of a setter's execution; none for a getter.
    std::optional<std::int32_t> issue(std::optional<std::size_t> setterBytes);
    void retire(std::int32_t id);
    std::optional<std::size_t> setterBytes(std::int32_t id) const;

    // Unregistered setters whose size is still known; older ones are forgotten.
    static constexpr std::size_t keptRetired = 65536;

private:
    mutable std::mutex mutex;
    std::int64_t next = 0;
    std::unordered_map<std::int32_t, std::size_t> setters;
    std::deque<std::int32_t> retired;
};

class Session {
public:
    // Bounds on what a request may make the stand-in hold. A request beyond
    // them is answered with an error; the connection ends where the rest of
    // the request cannot be read within them.
    static constexpr std::size_t maxNameLength = 4096;
    static constexpr std::size_t maxTextLength = 65536;   // messages, paths
    static constexpr std::int32_t maxEntries = 65536;     // per batch
    static constexpr std::int32_t maxElements = 1 << 20;  // per array value
    static constexpr std::int32_t maxHotkeys = 4096;
    static constexpr std::size_t maxRegistrations = 4096; // per connection
    static constexpr std::size_t maxRequestBytes = 16u << 20;
    static constexpr std::size_t maxReplyBytes = 16u << 20;

    using Logger = std::function<void(const std::string&)>;

    // log, when set, receives one line per request. ids, when set, numbers
    // the registrations and outlives the session.
    explicit Session(Backend& backend, int clientId = 0, Logger log = {}, Registrations* ids = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Decodes the one request at the start of input. Never throws for any
    // input; a request is acted on only once it is complete.
    //
    // After NeedMore, call again with the same bytes and at least `needed`
    // of them: decoding resumes where it stopped, so a request that arrives
    // in many pieces costs time linear in its size (fewer bytes just give
    // the same verdict again). discardPartial() forgets a partial request.
    //
    // memory bounds what the request may take: the bytes received and what
    // decoding keeps of them (heldBytes()), and its answer. A request past
    // it is refused with RESULT_OTHER_ERROR, as one past maxRequestBytes.
    Verdict process(const unsigned char* input, std::size_t size, std::vector<unsigned char>& reply,
                    std::size_t memory = maxRequestBytes);
    void discardPartial();
    // Memory that decoding a partial request keeps besides its bytes.
    std::size_t heldBytes() const { return partial.held; }

    // The command's name for logs ("GET_SINGLE"), "0x.." when unknown.
    static std::string commandName(unsigned char command);

private:
    struct Entry {
        DatarefHandle ref;
        // The name as read, in the request: a batch's entries keep no copy
        // while the request lasts, a registered batch's do (name).
        std::size_t nameAt, nameLength;
        bool longName; // past maxNameLength: skipped unread, and unknown
        std::optional<std::string> name;
        unsigned char type;
        std::int32_t length; // elements, array types only
        std::int32_t offset;
        std::size_t value; // where the write form starts in the request, set requests only
    };
    struct Batch {
        std::vector<Entry> entries;
        std::size_t valueBytes; // of an execution, setters only
    };
    // A batch request cut short: the entries read so far, kept so that
    // decoding resumes after the last whole one.
    struct Partial {
        bool active = false;
        std::size_t needed = 0;   // the input the last verdict asked for
        std::size_t resumeAt = 0; // input position after the last whole entry
        std::int32_t read = 0;    // entries read, kept or not
        std::vector<Entry> entries;
        std::string detail;
        std::size_t held = 0;
    };
    struct Hotkey {
        std::uint16_t code;
        std::uint64_t seen;
    };
    class Request;

    void handle(Request& r);
    void getSingle(Request& r);
    void setSingle(Request& r);
    void getMulti(Request& r);
    void setMulti(Request& r);
    void registerMulti(Request& r, bool setter);
    void unregisterMulti(Request& r, bool setter);
    void executeGet(Request& r);
    void executeSet(Request& r);
    void services(Request& r, unsigned char command);
    void hotkeys(Request& r, unsigned char command);

    // Name, type and, for arrays, length and offset (length 1 for scalars);
    // copyName: the name is copied out of the request.
    Entry readEntry(Request& r, std::int32_t position, bool copyName);
    // The entry's name, from the request r (null for a registered batch);
    // none past maxNameLength.
    std::optional<std::string> nameOf(const Request* r, const Entry& e);
    DatarefHandle find(const Request* r, const Entry& e);
    std::vector<Entry> readBatchEntries(Request& r, bool withValues);
    // RESULT_OK or the first fault; position is the offending entry.
    // replyLimit bounds the answer's bytes besides maxReplyBytes.
    unsigned char validate(const Request* r, std::vector<Entry>& entries, bool forWrite, std::int32_t& position,
                           std::size_t replyLimit);
    void appendValues(Request& r, const std::vector<Entry>& entries);
    void applyValues(Request& r, const std::vector<Entry>& entries);
    // The bytes of count elements of size, read past; the connection ends
    // with result when they could not fit in any request.
    void skipElements(Request& r, std::int64_t count, std::size_t size, unsigned char result);

    Backend& backend;
    int client;
    Logger log;
    std::unique_ptr<Registrations> ownIds;
    Registrations& ids;
    std::map<std::int32_t, Batch> getters, setters;
    std::vector<Hotkey> keys;
    Partial partial;
    std::size_t awaiting = 0; // the input the last NeedMore asked for
    std::string scratch;      // a name being looked up
};

} // namespace sim
} // namespace tarvo
