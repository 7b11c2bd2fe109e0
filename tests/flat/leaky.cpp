// A library whose exports the symbol check must refuse: one public C
// function, one public class member, and an internal helper left visible.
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
