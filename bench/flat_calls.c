/* The C side of the Python package's benchmark: the same flat calls that
 * the package makes, timed one by one in C. bench/python_bench.py loads
 * this module into its own process, beside the package, so that both sides
 * use the one library, connection and stand-in, and take turns in small
 * blocks: what differs is the binding alone, not the process, its caches
 * or how the system schedules it.
 *
 * Each function makes the call count times and stores each call's duration
 * in nanoseconds (CLOCK_MONOTONIC, Python's perf_counter_ns) in times; it
 * returns 0, or -1 when a call failed.
 */
#define _POSIX_C_SOURCE 199309L

#include <tarvo/tarvo.h>

#include <stddef.h>
#include <time.h>

#if defined(__GNUC__)
#  define BENCH_EXPORT __attribute__((visibility("default")))
#else
#  define BENCH_EXPORT
#endif

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Nothing between the two clock readings: what the timing itself costs. */
BENCH_EXPORT int bench_nothing(long count, long long* times)
{
    for (long k = 0; k < count; ++k) {
        long long start = now();
        times[k] = now() - start;
    }
    return 0;
}

/* A flat call that never leaves the process. */
BENCH_EXPORT int bench_set_timeout(int conn, int milliseconds, long count, long long* times)
{
    for (long k = 0; k < count; ++k) {
        long long start = now();
        if (tarvo_set_timeout(conn, milliseconds) < 0)
            return -1;
        times[k] = now() - start;
    }
    return 0;
}

BENCH_EXPORT int bench_get_int(int conn, const char* name, long count, long long* times)
{
    int value = 0;
    for (long k = 0; k < count; ++k) {
        long long start = now();
        if (tarvo_get_int(&value, conn, name) < 0)
            return -1;
        times[k] = now() - start;
    }
    return 0;
}

/* size elements of the float array name into values. */
BENCH_EXPORT int bench_get_float_array(int conn, const char* name, float* values, size_t size, long count,
                                       long long* times)
{
    for (long k = 0; k < count; ++k) {
        long long start = now();
        if (tarvo_get_float_array(values, size, 0, conn, name) != (long long)size)
            return -1;
        times[k] = now() - start;
    }
    return 0;
}

/* The batch's execute, and with read each of its size float entries read
 * back. */
static volatile float sink;

BENCH_EXPORT int bench_execute(int batch, size_t size, int read, long count, long long* times)
{
    float sum = 0.0f;
    for (long k = 0; k < count; ++k) {
        long long start = now();
        if (tarvo_multi_execute(batch) < 0)
            return -1;
        for (size_t i = 0; read && i < size; ++i) {
            float f = 0.0f;
            tarvo_multi_get_float(&f, batch, i);
            sum += f;
        }
        times[k] = now() - start;
    }
    sink = sum;
    return 0;
}
