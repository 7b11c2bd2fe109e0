// A library whose exports the symbol check must refuse: one public C
// function, one public class member, and internal helpers left visible (a
// flat-module one, a detail one, a test hook of the transport's).
#if defined(_WIN32)
#  define LEAK __declspec(dllexport)
#else
#  define LEAK __attribute__((visibility("default")))
#endif

extern "C" LEAK int tarvo_public_function() { return 1; }

namespace tarvo {
struct LEAK Public {
    int member();
};
int Public::member() { return 2; }
} // namespace tarvo

namespace tarvoflat {
LEAK int internalHelper() { return 3; }
} // namespace tarvoflat

namespace tarvo {
namespace detail {
LEAK int allocationGate() { return 4; }
} // namespace detail
} // namespace tarvo

namespace nubo {
namespace io {
namespace posix {
LEAK int resetSysCalls() { return 5; }
} // namespace posix
} // namespace io
} // namespace nubo
