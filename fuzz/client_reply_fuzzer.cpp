// The client's reply handling against arbitrary peer bytes, through the
// object interface, the flat interface and the batches' value accessors.
//
// Input: a fragment pattern, the operation count, how the peer's bytes are
// split between successive connections, for each connection the point where
// its peer stops reading or closes, the operations' arguments, and then the
// bytes the peer answers with. Each connection's bytes are queued the moment
// the client connects (inside its connect call, through the syscall seam) and
// the peer's sending side is shut, so every read either finds bytes or ends
// the stream; the receive call is capped through the seam as well so that the
// bytes arrive in fragments whose sizes the input chooses. Once a connection
// has taken the bytes its peer accepts, the peer shuts its receiving side or
// closes, so that sends fail for real.
//
// Invariants checked beyond the sanitizers: only the documented exceptions
// (or results) leave an operation, a getter never reports more elements than
// it had room for, an accessor refuses exactly the wrong index or type and
// copies exactly what its entry holds, and once a transport failure was
// reported every later request reports it again with the same code.
//
// The peer lives in peer/Harness, the operations in peer/ObjectOps and
// peer/FlatOps.

#include "peer/FlatOps.h"
#include "peer/Harness.h"
#include "peer/ObjectOps.h"

#include <tarvo/Exceptions.h>
#include <tarvo/XPlane.h>
#include <tarvo/tarvo.h>

#include <cstddef>
#include <cstdint>

using namespace peerfuzz;

namespace {

void run(Session& s, Flat& f, Reader& in)
{
    unsigned op = in.u8() % (objectOps + flatOps);
    TRACE("op %u\n", op);
    if (op < objectOps)
        runObjectChecked(s, in, op);
    else
        runFlat(f, in, op - objectOps);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input input = begin(data, size);
    {
        tarvo::XPlane x;
        try {
            x.connectLocal(input.channel);
        } catch (const tarvo::Exception& e) {
            violated(e.what());
        }

        Session s{x, input.channel, {}, false, 0};
        Flat f;
        for (unsigned i = 0; i < input.ops; ++i)
            run(s, f, input.args);
        if (f.connection >= 0 && tarvo_destroy(f.connection) != 0)
            violated("destroying a flat connection failed");

        x.disconnect();
        try {
            x.checkStream();
            violated("checkStream passed after disconnect");
        } catch (const tarvo::NotConnectedException&) {
        }
    }
    closePeers();
    return 0;
}
