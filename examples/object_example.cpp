// The object interface in one page: connect, read and write single datarefs,
// read a batch again and again, write a batch, and handle failures.

#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Version.h>
#include <tarvo/XPlane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char* const usage = "usage: object_example [--channel NAME | HOST [PORT]]\n"
                          "       object_example --help | --version\n"
                          "Connects to the local channel \"tarvo\" (\\\\.\\pipe\\tarvo on Windows), to the\n"
                          "channel NAME, or over TCP to HOST, port 22610 unless PORT is given.\n";

// Where the command line says to connect; false for a command line that
// makes no sense.
bool readArguments(int argc, char** argv, std::string& channel, std::string& host, unsigned short& port)
{
    if (argc > 1 && argv[1][0] == '-') {
        if (argc == 3 && std::strcmp(argv[1], "--channel") == 0 && argv[2][0] != '\0') {
            channel = argv[2];
            return true;
        }
        return false;
    }
    if (argc > 3)
        return false;
    if (argc > 1)
        host = argv[1];
    if (argc > 2) {
        char* end = nullptr;
        long p = std::strtol(argv[2], &end, 10);
        if (*end != '\0' || p < 1 || p > 65535)
            return false;
        port = static_cast<unsigned short>(p);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("%s", usage);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("object_example (tarvo %s)\n", TARVO_VERSION_STRING);
        return 0;
    }
    std::string channel, host;
    unsigned short port = tarvo::XPlane::defaultTCPPort;
    if (!readArguments(argc, argv, channel, host, port)) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }

    tarvo::XPlane xplane;
    try {
        // Connecting blocks until the channel is open or refused.
        if (!channel.empty())
            xplane.connectLocal(channel);
        else if (!host.empty())
            xplane.connectTCP(host, port);
        else
            xplane.connect();
    } catch (const tarvo::IOException& e) {
        // The code is the operating system's: ECONNREFUSED when nothing serves
        // the channel or port; on Windows ERROR_FILE_NOT_FOUND for a pipe
        // nobody serves and WSAECONNREFUSED for a port.
        std::fprintf(stderr, "cannot connect: %s\n", e.what());
        return 1;
    }

    try {
        // Single values: one exchange per call, by name and type.
        double latitude = xplane.getDouble("sim/flightmodel/position/latitude");
        std::string tail = xplane.getString("sim/aircraft/view/acf_tailnum", 0);
        std::printf("latitude %.6f, tail number %s\n", latitude, tail.c_str());

        xplane.setFloat("sim/cockpit/autopilot/altitude", 12000.0f);
        std::printf("autopilot altitude set to %.0f ft\n", xplane.getFloat("sim/cockpit/autopilot/altitude"));

        // A batch: defined once, registered once, then every execute() reads
        // all of its values in one exchange that carries only the batch's ID.
        tarvo::MultiGetter& position = xplane.createMultiGetter();
        std::size_t lat = position.addDouble("sim/flightmodel/position/latitude");
        std::size_t lon = position.addDouble("sim/flightmodel/position/longitude");
        std::size_t elevation = position.addDouble("sim/flightmodel/position/elevation");
        std::size_t n1 = position.addFloatArray("sim/flightmodel/engine/ENGN_N1_", 1, 0); // engine 1 of 8
        position.registerInXPlane();
        for (int tick = 0; tick < 3; ++tick) {
            position.execute();
            const float* n1Values = position.getFloatArray(n1, 0);
            std::printf("tick %d: %.6f %.6f, %.1f m, N1 %.1f%%\n", tick, position.getDouble(lat),
                        position.getDouble(lon), position.getDouble(elevation), n1Values[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }

        // A setter sends every entry's value on each execute().
        tarvo::MultiSetter& controls = xplane.createMultiSetter();
        std::size_t throttle = controls.addFloatArray("sim/cockpit2/engine/actuators/throttle_ratio", 2, 0);
        const float full[] = {1.0f, 1.0f};
        controls.setFloatArray(throttle, full, 2, 0);
        controls.execute();
        std::printf("throttles set to full\n");

        // The plugin refuses what it does not know; the connection stays usable.
        try {
            xplane.getInt("sim/no/such/dataref");
        } catch (const tarvo::ProtocolException& e) {
            std::printf("as expected: %s\n", e.what());
        }

        // Batches belong to the connection object: its destructor deletes them.
        xplane.destroyMultiBuffer(controls);
    } catch (const tarvo::ProtocolException& e) {
        std::fprintf(stderr, "refused by the simulator: %s\n", e.what());
        return 1;
    } catch (const tarvo::Exception& e) {
        // IOException (the connection broke) or NotConnectedException.
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
