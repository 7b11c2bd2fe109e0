/* The flat interface in one page, in C: connect, read and write single
 * datarefs, read a batch again and again, write a batch, and handle failures.
 * Every function returns -1 (or NULL) on failure; the reason is the
 * connection's last error. */

#ifdef _WIN32
#include <windows.h>
#else
#define _POSIX_C_SOURCE 199309L /* nanosleep */
#include <time.h>
#endif

#include <tarvo/Version.h>
#include <tarvo/tarvo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const usage =
    "usage: flat_example [--channel NAME | HOST [PORT]]\n"
    "       flat_example --help | --version\n"
    "Connects to the local channel \"tarvo\" (\\\\.\\pipe\\tarvo on Windows), to the\n"
    "channel NAME, or over TCP to HOST, port 22610 unless PORT is given.\n";

/* Connects where the command line says: a handle, -1 when that fails, -2 for
 * a command line that makes no sense. */
static int connect_as_asked(int argc, char** argv)
{
    char* end = NULL;
    long port = 22610;
    if (argc > 1 && argv[1][0] == '-') {
        if (argc == 3 && strcmp(argv[1], "--channel") == 0 && argv[2][0] != '\0')
            return tarvo_connect_local(argv[2]);
        return -2;
    }
    if (argc > 3)
        return -2;
    if (argc > 2) {
        port = strtol(argv[2], &end, 10);
        if (*end != '\0' || port < 1 || port > 65535)
            return -2;
    }
    return argc > 1 ? tarvo_connect_tcp_port(argv[1], (unsigned short)port) : tarvo_connect();
}

static void pause_a_quarter_second(void)
{
#ifdef _WIN32
    Sleep(250);
#else
    const struct timespec pause = {0, 250000000L};
    nanosleep(&pause, NULL);
#endif
}

/* Prints why the last call on the connection failed. */
static int fail(int conn, const char* what)
{
    int sub = 0;
    int code = tarvo_get_last_error(conn, &sub);
    const char* text = tarvo_get_last_error_string(conn);
    fprintf(stderr, "%s failed: %s (error %d, sub-code %d)\n", what, text ? text : "?", code, sub);
    tarvo_destroy(conn);
    return 1;
}

int main(int argc, char** argv)
{
    int conn;
    double latitude;
    float altitude;
    char tail[41] = {0};
    int position, controls, value;
    tarvo_count_t lat, lon, n1;
    const float full[2] = {1.0f, 1.0f};
    int tick;

    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s", usage);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("flat_example (tarvo %s)\n", TARVO_VERSION_STRING);
        return 0;
    }
    conn = connect_as_asked(argc, argv);
    if (conn == -2) {
        fprintf(stderr, "%s", usage);
        return 2;
    }
    if (conn < 0) {
        /* A failed connect keeps no handle, so there is no last error to ask. */
        fprintf(stderr, "cannot connect to the simulator\n");
        return 1;
    }

    /* Single values: output first, then the connection, then the name. */
    if (tarvo_get_double(&latitude, conn, "sim/flightmodel/position/latitude") < 0)
        return fail(conn, "get latitude");
    /* A byte array read into our own buffer; leave room for a zero byte. */
    if (tarvo_get_byte_array((unsigned char*)tail, sizeof tail - 1, 0, conn, "sim/aircraft/view/acf_tailnum") < 0)
        return fail(conn, "get tail number");
    printf("latitude %.6f, tail number %s\n", latitude, tail);

    if (tarvo_set_float(conn, "sim/cockpit/autopilot/altitude", 12000.0f) < 0 ||
        tarvo_get_float(&altitude, conn, "sim/cockpit/autopilot/altitude") < 0)
        return fail(conn, "autopilot altitude");
    printf("autopilot altitude set to %.0f ft\n", altitude);

    /* A batch: defined once, registered once, executed again and again. */
    position = tarvo_multi_create_getter(conn);
    lat = tarvo_multi_add_double(position, "sim/flightmodel/position/latitude");
    lon = tarvo_multi_add_double(position, "sim/flightmodel/position/longitude");
    n1 = tarvo_multi_add_float_array(position, "sim/flightmodel/engine/ENGN_N1_", 1, 0); /* engine 1 of 8 */
    if (position < 0 || lat < 0 || lon < 0 || n1 < 0 || tarvo_multi_register(position) < 0)
        return fail(conn, "register the position batch");
    for (tick = 0; tick < 3; ++tick) {
        double la = 0, lo = 0;
        const float* n1Values;
        if (tarvo_multi_execute(position) < 0)
            return fail(conn, "read the position batch");
        tarvo_multi_get_double(&la, position, (size_t)lat);
        tarvo_multi_get_double(&lo, position, (size_t)lon);
        /* Points into the batch; valid until an entry is added. */
        n1Values = tarvo_multi_get_float_array_ptr(position, (size_t)n1, 0);
        printf("tick %d: %.6f %.6f, N1 %.1f%%\n", tick, la, lo, n1Values[0]);
        pause_a_quarter_second();
    }

    /* A setter sends every entry's value on each execute. */
    controls = tarvo_multi_create_setter(conn);
    if (tarvo_multi_add_float_array(controls, "sim/cockpit2/engine/actuators/throttle_ratio", 2, 0) < 0 ||
        tarvo_multi_set_float_array(controls, 0, full, 2, 0) < 0 || tarvo_multi_execute(controls) < 0)
        return fail(conn, "set the throttles");
    printf("throttles set to full\n");

    /* The plugin refuses what it does not know; the connection stays usable. */
    if (tarvo_get_int(&value, conn, "sim/no/such/dataref") < 0)
        printf("as expected: %s\n", tarvo_get_last_error_string(conn));

    /* Frees the connection and both batches. */
    tarvo_destroy(conn);
    return 0;
}
