/* A caller of the flat interface written in C99: connects to the port given
 * on the command line and runs one fixed conversation, which the driver
 * serves and checks byte for byte. Exits 0 when every result was right. */
#include <tarvo/tarvo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The ABI as a C compiler sees it: C99 has no static assertion, so a
 * negative array size stops the build. */
#define STATIC_CHECK(name, cond) typedef char name[(cond) ? 1 : -1]
STATIC_CHECK(count_is_signed_64_bits, sizeof(tarvo_count_t) == 8 && (tarvo_count_t)-1 < 0);
STATIC_CHECK(error_codes, TARVO_ERROR_NONE == 0 && TARVO_ERROR_IO == 1 && TARVO_ERROR_PROTOCOL == 2 &&
                              TARVO_ERROR_NOT_CONNECTED == 2250 && TARVO_ERROR_TYPE_MISMATCH == 4 &&
                              TARVO_ERROR_INVALID_ID == 5 && TARVO_ERROR_OTHER == 255);

static int failures = 0;

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

int main(int argc, char** argv)
{
    int connection;
    int value = -7;
    float floats[2] = {0.0f, 0.0f};
    tarvo_count_t intEntry;
    tarvo_count_t arrayEntry;
    int buffer;
    int subCode = -1;
    const char* text;
    unsigned short port;

    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    port = (unsigned short)atoi(argv[1]);

    /* why a connect failed, cleared by the one that succeeds */
    CHECK(tarvo_connect_local("") == -1);
    CHECK(tarvo_get_last_connect_error(&subCode) == TARVO_ERROR_OTHER);
    CHECK(subCode == 0);
    CHECK(tarvo_get_last_connect_error_string() != NULL);
    tarvo_free(NULL);

    connection = tarvo_connect_tcp_port("127.0.0.1", port);
    CHECK(connection >= 0);
    if (connection < 0)
        return 1;
    CHECK(tarvo_get_last_connect_error(NULL) == TARVO_ERROR_NONE);
    CHECK(tarvo_get_last_connect_error_string() == NULL);

    /* a single get and a set */
    CHECK(tarvo_get_int(&value, connection, "sim/count") == 0);
    CHECK(value == 42);
    CHECK(tarvo_set_float(connection, "sim/speed", 1.5f) == 0);

    /* a batch: one int and two floats of an array */
    buffer = tarvo_multi_create_getter(connection);
    CHECK(buffer >= 0);
    intEntry = tarvo_multi_add_int(buffer, "sim/a");
    arrayEntry = tarvo_multi_add_float_array(buffer, "sim/b", 2, 1);
    CHECK(intEntry == 0);
    CHECK(arrayEntry == 1);
    CHECK(tarvo_multi_register(buffer) == 0);
    CHECK(tarvo_multi_execute(buffer) == 0);
    CHECK(tarvo_multi_get_int(&value, buffer, (size_t)intEntry) == 0);
    CHECK(value == -5);
    CHECK(tarvo_multi_get_float_array(floats, 0, 0, buffer, (size_t)arrayEntry) == 2);
    CHECK(floats[0] == 0.25f && floats[1] == -2.0f);

    /* the last error */
    CHECK(tarvo_get_last_error(connection, &subCode) == TARVO_ERROR_NONE);
    CHECK(subCode == 0);
    CHECK(tarvo_get_last_error_string(connection) == NULL);
    value = 9;
    CHECK(tarvo_get_int(&value, connection, "sim/missing") == -1);
    CHECK(value == 9);
    CHECK(tarvo_get_last_error(connection, &subCode) == TARVO_ERROR_PROTOCOL);
    CHECK(subCode == 2);
    text = tarvo_get_last_error_string(connection);
    CHECK(text != NULL && strncmp(text, "tarvo::ProtocolException", 24) == 0);
    tarvo_clear_last_error(connection);
    CHECK(tarvo_get_last_error(connection, NULL) == TARVO_ERROR_NONE);

    CHECK(tarvo_destroy(connection) == 0);
    CHECK(tarvo_multi_execute(buffer) == -1);
    return failures == 0 ? 0 : 1;
}
