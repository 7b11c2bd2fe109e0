/* A library that calls itself libtarvo-0 but exports only two of its
 * functions: the package must refuse it. */
#if defined(_WIN32)
#  define EXPORT __declspec(dllexport)
#else
#  define EXPORT __attribute__((visibility("default")))
#endif

EXPORT int tarvo_connect(void) { return -1; }
EXPORT int tarvo_connect_tcp(const char* address) { return address ? -1 : -1; }
