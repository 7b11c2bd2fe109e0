#pragma once

// The plugin's side of one connection: decodes requests from bytes and
// produces reply bytes, with no socket in sight, so it can be driven by
// tests and fuzzers directly. Each session keeps its own registrations
// (IDs from 0) and hotkeys.

#include "sim/Backend.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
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
};

class Session {
public:
    // Bounds on what a request may make the stand-in hold. Anything beyond
    // them is answered with an error and ends the connection.
    static constexpr std::size_t maxNameLength = 4096;
    static constexpr std::size_t maxTextLength = 65536;   // messages, paths
    static constexpr std::int32_t maxEntries = 65536;     // per batch
    static constexpr std::int32_t maxElements = 1 << 20;  // per array value
    static constexpr std::int32_t maxHotkeys = 4096;
    static constexpr std::size_t maxRegistrations = 4096; // per connection
    static constexpr std::size_t maxRequestBytes = 16u << 20;
    static constexpr std::size_t maxReplyBytes = 16u << 20;

    using Logger = std::function<void(const std::string&)>;

    // log, when set, receives one line per request.
    explicit Session(Backend& backend, int clientId = 0, Logger log = {});

    // Decodes the one request at the start of input. Never throws for any
    // input; a request is acted on only once it is complete.
    Verdict process(const unsigned char* input, std::size_t size, std::vector<unsigned char>& reply);

    // The command's name for logs ("GET_SINGLE"), "0x.." when unknown.
    static std::string commandName(unsigned char command);

private:
    struct Entry {
        DatarefHandle ref;
        // None for a name past maxNameLength: skipped unread, and unknown.
        std::optional<std::string> name;
        unsigned char type;
        std::int32_t length; // elements, array types only
        std::int32_t offset;
        const unsigned char* value; // write form, set requests only
    };
    struct Batch {
        std::vector<Entry> entries;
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

    // Name, type and, for arrays, length and offset (length 1 for scalars).
    Entry readEntry(Request& r, std::int32_t position);
    DatarefHandle find(const Entry& e);
    std::vector<Entry> readBatchEntries(Request& r, bool withValues);
    // RESULT_OK or the first fault; position is the offending entry.
    unsigned char validate(std::vector<Entry>& entries, bool forWrite, std::int32_t& position);
    void appendValues(Request& r, const std::vector<Entry>& entries);
    void applyValues(const std::vector<Entry>& entries);

    Backend& backend;
    int client;
    Logger log;
    std::map<std::int32_t, Batch> getters, setters;
    std::int64_t nextID = 0;
    std::vector<Hotkey> keys;
};

} // namespace sim
} // namespace tarvo
