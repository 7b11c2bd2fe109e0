// Uses only what an installed prefix provides.
#include <tarvo/Exceptions.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/Version.h>
#include <tarvo/XPlane.h>

#include <cstdio>

int main()
{
    std::printf("tarvo %s\n", TARVO_VERSION_STRING);
    tarvo::XPlane xplane;
    tarvo::MultiGetter& getter = xplane.createMultiGetter();
    getter.addInt("sim/time/paused");
    // No connection was made, so getInt must throw NotConnectedException; reaching the code after
    // the try counts as failure.
    try {
        xplane.getInt("sim/time/paused");
    } catch (const tarvo::NotConnectedException& e) {
        std::printf("ok: %s\n", e.what());
        // The exit code also needs destroyMultiBuffer to report success for this getter.
        return xplane.destroyMultiBuffer(getter) ? 0 : 1;
    }
    return 1;
}
