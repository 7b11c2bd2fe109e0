// Names, values and messages are bytes to the library: UTF-8, or any other
// bytes, go on the wire and come back exactly as given, whatever the
// system's code page.

#include "WireFixture.h"

#include <tarvo/Protocol.h>

#include <cstring>
#include <string>

namespace tarvo {
namespace test {
namespace {

struct Text {
    const char* label;
    std::string bytes;
};

// "Grüße ✈" in UTF-8; the same word in Latin-1, which is no UTF-8 at all;
// and every byte from 0x80 to 0xFF.
std::string highBytes()
{
    std::string all;
    for (int b = 0x80; b <= 0xFF; ++b)
        all.push_back(static_cast<char>(b));
    return all;
}
const Text texts[] = {{"utf8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x88"},
                      {"latin1", "Gr\xFC\xDF" "e"},
                      {"high", highBytes()}};

using TextBytes = WireAnyTransport;

TEST_P(TextBytes, NamesValuesAndMessagesPassUnchanged)
{
    ByteWriter request;
    ByteWriter reply;
    for (const Text& t : texts) {
        const std::string name = "sim/" + t.bytes;
        const auto length = static_cast<std::int32_t>(t.bytes.size());
        request.u8(COMMAND_SET_SINGLE).text(name).u8(TYPE_BYTE_ARRAY).i32(length).i32(0).raw(t.bytes.data(),
                                                                                          t.bytes.size());
        request.u8(COMMAND_GET_SINGLE).text(name).u8(TYPE_BYTE_ARRAY).i32(-1).i32(0);
        request.u8(COMMAND_SHOW_MESSAGE).text(t.bytes).f32(1.0f);
        reply.u8(RESULT_OK);
        reply.u8(RESULT_OK).i32(length + 1).raw(t.bytes.data(), t.bytes.size()).u8(0);
        reply.u8(RESULT_OK);
    }
    peer.script().reply(reply);
    connect();
    for (const Text& t : texts) {
        const std::string name = "sim/" + t.bytes;
        x.setString(name.c_str(), t.bytes.c_str(), t.bytes.size(), 0);
        const std::string got = x.getString(name.c_str(), 0);
        EXPECT_EQ(hex(Bytes(got.begin(), got.end())), hex(Bytes(t.bytes.begin(), t.bytes.end()))) << t.label;
        x.showMessage(t.bytes.c_str(), 1.0f);
    }
    EXPECT_EQ(hex(sentInAll()), hex(request));
}

TARVO_BOTH_TRANSPORTS(TextBytes);

} // namespace
} // namespace test
} // namespace tarvo
