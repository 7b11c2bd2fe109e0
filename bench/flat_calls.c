/* The C side of the Python package's benchmark: the same flat calls that
 * the package makes, timed one by one, in blocks that bench/python_bench.py
 * asks for on standard input so that both sides take turns.
 *
 *   tarvo-bench-flat (--channel NAME | --tcp PORT) INT_DATAREF FLOAT_DATAREF ARRAY_DATAREF
 *   (the batch holds the float dataref 1000 times; the array dataref is a
 *   float array of at least 1000 elements)
 *   stdin: "CASE COUNT" a line (CASE: get_int, execute, execute_read,
 *   get_float_array: 1000 elements into the program's buffer); "quit"
 *   stdout: one line per block, the COUNT durations in nanoseconds
 */
#define _POSIX_C_SOURCE 199309L

#include <tarvo/tarvo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define ENTRIES 1000

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int fail(int conn, const char* what)
{
    fprintf(stderr, "tarvo-bench-flat: %s: %s\n", what, conn >= 0 ? tarvo_get_last_error_string(conn) : "");
    return 1;
}

int main(int argc, char** argv)
{
    int conn = -1;
    if (argc == 6 && strcmp(argv[1], "--channel") == 0)
        conn = tarvo_connect_local(argv[2]);
    else if (argc == 6 && strcmp(argv[1], "--tcp") == 0)
        conn = tarvo_connect_tcp_port("127.0.0.1", (unsigned short)atoi(argv[2]));
    else {
        fprintf(stderr, "usage: tarvo-bench-flat (--channel NAME | --tcp PORT) INT_DATAREF FLOAT_DATAREF ARRAY_DATAREF\n");
        return 2;
    }
    const char* intName = argv[3];
    const char* floatName = argv[4];
    const char* arrayName = argv[5];
    static float values[ENTRIES];
    if (conn < 0) {
        fprintf(stderr, "tarvo-bench-flat: cannot connect: %s\n", tarvo_get_last_connect_error_string());
        return 1;
    }
    int batch = tarvo_multi_create_getter(conn);
    for (int i = 0; i < ENTRIES; ++i)
        if (tarvo_multi_add_float(batch, floatName) < 0)
            return fail(conn, "add");
    if (tarvo_multi_register(batch) < 0)
        return fail(conn, "register");

    char line[64];
    char which[32];
    long count = 0;
    long long* times = NULL;
    while (fgets(line, sizeof line, stdin) != NULL && strncmp(line, "quit", 4) != 0) {
        if (sscanf(line, "%31s %ld", which, &count) != 2 || count <= 0)
            return 2;
        long long* grown = realloc(times, (size_t)count * sizeof *times);
        if (grown == NULL)
            return 1;
        times = grown;
        int value = 0;
        float sum = 0.0f;
        for (long k = 0; k < count; ++k) {
            long long start = now();
            if (strcmp(which, "get_int") == 0) {
                if (tarvo_get_int(&value, conn, intName) < 0)
                    return fail(conn, "get_int");
            } else if (strcmp(which, "get_float_array") == 0) {
                if (tarvo_get_float_array(values, ENTRIES, 0, conn, arrayName) != ENTRIES)
                    return fail(conn, "get_float_array");
            } else {
                if (tarvo_multi_execute(batch) < 0)
                    return fail(conn, "execute");
                if (strcmp(which, "execute_read") == 0)
                    for (size_t i = 0; i < ENTRIES; ++i) {
                        float f = 0.0f;
                        tarvo_multi_get_float(&f, batch, i);
                        sum += f;
                    }
            }
            times[k] = now() - start;
        }
        for (long k = 0; k < count; ++k)
            printf(k ? " %lld" : "%lld", times[k]);
        printf("\n");
        fflush(stdout);
        (void)sum;
    }
    free(times);
    tarvo_destroy(conn);
    return 0;
}
