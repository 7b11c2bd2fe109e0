/* SPDX-License-Identifier: MIT */
/**
 * @file tarvo.h
 * @brief tarvo: flat C interface to the X-Plane remote-access plugin.
 *
 * Connections and batches ("multi buffers") are named by small integer
 * handles. No function lets a failure escape as anything but its result:
 * -1 (or NULL) for an invalid handle or a failed operation. A failed
 * operation also records a last error on its connection (see
 * tarvo_get_last_error); an invalid handle records nothing. A successful call
 * never clears the last error.
 *
 * Strings passed in stay the caller's and are only read during the call.
 * Output pointers must point to enough writable memory. The handle tables are
 * process-wide and unguarded: do not call into this interface from two
 * threads at once, not even on different handles.
 */
#ifndef TARVO_TARVO_H
#define TARVO_TARVO_H

#include <stddef.h>
#include <stdint.h>

/** @cond INTERNAL */
#if defined(TARVO_STATIC)
#  define TARVO_C_API
#elif defined(_WIN32)
#  if defined(TARVO_BUILDING)
#    define TARVO_C_API __declspec(dllexport)
#  else
#    define TARVO_C_API __declspec(dllimport)
#  endif
#else
#  define TARVO_C_API __attribute__((visibility("default")))
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/** Signed 64-bit count or index; -1 means failure. */
typedef int64_t tarvo_count_t;

/* Last-error codes (tarvo_get_last_error). */
#define TARVO_ERROR_NONE 0             /**< nothing recorded */
#define TARVO_ERROR_IO 1               /**< transport failure; sub-code: the OS error code */
#define TARVO_ERROR_PROTOCOL 2         /**< plugin refused; sub-code: its result code (1-8, 255) */
#define TARVO_ERROR_NOT_CONNECTED 2250 /**< no open connection */
#define TARVO_ERROR_TYPE_MISMATCH 4    /**< batch entry has another type */
#define TARVO_ERROR_INVALID_ID 5       /**< no batch entry with that index */
#define TARVO_ERROR_OTHER 255          /**< anything else (bad argument, out of memory, ...) */

/* ---- connections ------------------------------------------------------- */

/** Opens the local channel "tarvo". New connection handle (>= 0), or -1;
 * a failed attempt records nothing and consumes no handle. */
TARVO_C_API int tarvo_connect(void);
/** TCP to address (IPv4 dotted quad or host name), port 22610. Handle or -1
 * (also for a NULL address); nothing recorded, no handle consumed on failure. */
TARVO_C_API int tarvo_connect_tcp(const char* address);
/** As tarvo_connect_tcp, to the given port. */
TARVO_C_API int tarvo_connect_tcp_port(const char* address, unsigned short port);
/** Extension: the local channel called channelName instead of "tarvo" (on
 * Windows the pipe "\\.\pipe\<channelName>"). Handle or -1: for NULL, an
 * empty name, a name too long for the system (Linux: 107 bytes) or a failed
 * connect; nothing recorded on a connection, no handle consumed. The name
 * stays the caller's. tarvo_reconnect still opens "tarvo". */
TARVO_C_API int tarvo_connect_local(const char* channelName);
/** Extension: as tarvo_connect_tcp_port, connecting within milliseconds
 * (name resolution aside, see XPlane::setTimeout), 0 for no limit. A connect
 * that runs out of time fails with TARVO_ERROR_IO, sub-code ETIMEDOUT
 * (Windows: WSAETIMEDOUT), in tarvo_get_last_connect_error; a negative value
 * fails with TARVO_ERROR_OTHER. The new connection keeps the limit for its
 * requests and tarvo_reconnect, as if tarvo_set_timeout had set it. */
TARVO_C_API int tarvo_connect_tcp_port_timeout(const char* address, unsigned short port, int milliseconds);
/** Extension: as tarvo_connect_local, connecting within milliseconds, 0 for
 * no limit; times out with sub-code ETIMEDOUT (Windows: ERROR_TIMEOUT) and
 * keeps the limit as tarvo_connect_tcp_port_timeout does. */
TARVO_C_API int tarvo_connect_local_timeout(const char* channelName, int milliseconds);

/** Extension: why the calling thread's last call of tarvo_connect,
 * tarvo_connect_tcp, tarvo_connect_tcp_port or tarvo_connect_local failed,
 * as tarvo_get_last_error gives it: the code (TARVO_ERROR_IO with the
 * system's error code as sub-code, TARVO_ERROR_OTHER for a refused argument),
 * its sub-code stored through subCode when that is not NULL. 0 (and sub-code
 * 0) before any failure and once one of them succeeds. Never fails. */
TARVO_C_API int tarvo_get_last_connect_error(int* subCode);
/** Extension: the message of that failure, owned by the library and valid in
 * the calling thread until its next connect function; NULL while
 * tarvo_get_last_connect_error gives 0. */
TARVO_C_API const char* tarvo_get_last_connect_error_string(void);

/** The last error code of the connection (TARVO_ERROR_*), storing its sub-code
 * through subCode when that is not NULL; -1 for an invalid handle. */
TARVO_C_API int tarvo_get_last_error(int connectionID, int* subCode);
/** The last error's message, owned by the connection and valid until its last
 * error changes or it is destroyed; NULL when no error is recorded or for an
 * invalid handle. */
TARVO_C_API const char* tarvo_get_last_error_string(int connectionID);
/** Extension: the 0-based position of the batch entry that the plugin named
 * in the last error (a batch refusal with TARVO_ERROR_PROTOCOL, sub-code
 * 2), or -1 when the last error names none or for an invalid handle. */
TARVO_C_API int tarvo_get_last_error_position(int connectionID);
/** Extension: the result code (0..255) of the last error when it is a
 * refusal of the plugin (TARVO_ERROR_PROTOCOL; the same as its sub-code,
 * codes past 8 counted as 255), or -1 when the last error is none or another
 * kind or for an invalid handle. */
TARVO_C_API int tarvo_get_last_error_result(int connectionID);
/** Resets code, sub-code, message, position and result; does nothing for an
 * invalid handle. */
TARVO_C_API void tarvo_clear_last_error(int connectionID);
/** Closes the connection; handle, last error and batches stay. 0, or -1 for an
 * invalid handle. */
TARVO_C_API int tarvo_disconnect(int connectionID);
/** Opens the local channel "tarvo" again, whatever the connection was first
 * opened over, and registers its registered batches again; 0 when connected
 * already. A connection whose stream failed is closed first and opened anew.
 * -1 for an invalid handle or a failure (not recorded). */
TARVO_C_API int tarvo_reconnect(int connectionID);
/** Extension: a time limit in milliseconds for the connection, 0 (the
 * default) for none; see XPlane::setTimeout. It bounds each wait for the
 * plugin during a request (for the channel to take bytes and for reply bytes
 * to arrive), not the request as a whole, and also tarvo_reconnect. When it
 * runs out the request fails with last error TARVO_ERROR_IO, sub-code
 * ETIMEDOUT (Windows: WSAETIMEDOUT over TCP, ERROR_TIMEOUT over the pipe),
 * and the connection stays failed until tarvo_disconnect and
 * tarvo_reconnect. 0, or -1 for an invalid handle or a negative value
 * (nothing recorded, the limit unchanged). */
TARVO_C_API int tarvo_set_timeout(int connectionID, int milliseconds);
/** Closes and frees the connection and every batch created through it; all
 * their handles become invalid. 0, or -1 for an invalid handle. */
TARVO_C_API int tarvo_destroy(int connectionID);

/* ---- simulator services ---------------------------------------------------
 * Each returns 0, or -1: for an invalid handle (not recorded) or a failure
 * (recorded on the connection). */

/** Stores the three version numbers in the order the plugin sends them; the
 * outputs may be partly written on failure. */
TARVO_C_API int tarvo_get_versions(int connectionID, int* first, int* second, int* third);
/** Asks the simulator to reload its plugins. */
TARVO_C_API int tarvo_reload_plugins(int connectionID);
/** Saves the current situation under path (the simulator's file name). */
TARVO_C_API int tarvo_save_situation(int connectionID, const char* path);
/** Shows message on the simulator's screen for duration seconds. */
TARVO_C_API int tarvo_show_message(int connectionID, const char* message, float duration);
/** Registers length key codes; codes may be NULL only when length is 0. */
TARVO_C_API int tarvo_register_hotkeys(int connectionID, const unsigned short* codes, size_t length);
/** Fills exactly length state bytes (zeros past what the plugin sent); partly
 * written on failure. */
TARVO_C_API int tarvo_query_hotkeys(int connectionID, unsigned char* states, size_t length);
/** Drops the registered hotkeys. */
TARVO_C_API int tarvo_unregister_hotkeys(int connectionID);

/* ---- single datarefs ----------------------------------------------------
 * By name, one exchange per call. Getters take their output first. Failures
 * other than an invalid handle are recorded on the connection. */

/** Stores the int dataref name through value: 0, or -1 leaving *value as it was. */
TARVO_C_API int tarvo_get_int(int* value, int connectionID, const char* name);
/** Stores the float dataref name through value: 0, or -1 leaving *value as it was. */
TARVO_C_API int tarvo_get_float(float* value, int connectionID, const char* name);
/** Stores the double dataref name through value: 0, or -1 leaving *value as it was. */
TARVO_C_API int tarvo_get_double(double* value, int connectionID, const char* name);

/** Copy getters: up to length elements from element offset on into dest (the
 * caller's, room for length): the number stored, or -1 (dest may then hold
 * partial data). */
TARVO_C_API tarvo_count_t tarvo_get_float_array(float* dest, size_t length, size_t offset, int connectionID,
                                                const char* name);
/** As tarvo_get_float_array, for an int array dataref. */
TARVO_C_API tarvo_count_t tarvo_get_int_array(int* dest, size_t length, size_t offset, int connectionID,
                                              const char* name);
/** As tarvo_get_float_array, for a byte array dataref; counts bytes. */
TARVO_C_API tarvo_count_t tarvo_get_byte_array(unsigned char* dest, size_t length, size_t offset,
                                               int connectionID, const char* name);

/** Allocating getters: every element from offset on, their number stored
 * through length. The array is allocated with C++ new[] and belongs to the
 * caller, who releases it with tarvo_free (from C++, delete[] is right too).
 * NULL on failure. */
TARVO_C_API float* tarvo_get_float_array_new(size_t* length, size_t offset, int connectionID, const char* name);
/** As tarvo_get_float_array_new, for an int array dataref. */
TARVO_C_API int* tarvo_get_int_array_new(size_t* length, size_t offset, int connectionID, const char* name);
/** As tarvo_get_float_array_new, for a byte array dataref. */
TARVO_C_API unsigned char* tarvo_get_byte_array_new(size_t* length, size_t offset, int connectionID,
                                                    const char* name);

/** Extension: releases an array returned by tarvo_get_float_array_new,
 * tarvo_get_int_array_new or tarvo_get_byte_array_new; NULL is ignored. Any
 * other pointer, or one released before, is undefined behaviour. */
TARVO_C_API void tarvo_free(void* array);

/* Setters: 0, or -1. */
/** Sets the int dataref name. */
TARVO_C_API int tarvo_set_int(int connectionID, const char* name, int value);
/** Sets the float dataref name. */
TARVO_C_API int tarvo_set_float(int connectionID, const char* name, float value);
/** Sets the double dataref name. */
TARVO_C_API int tarvo_set_double(int connectionID, const char* name, double value);
/** Sends exactly length values for the array's elements from offset on;
 * values may be NULL only when length is 0. */
TARVO_C_API int tarvo_set_float_array(int connectionID, const char* name, const float* values, size_t length,
                                      size_t offset);
/** As tarvo_set_float_array, for an int array dataref. */
TARVO_C_API int tarvo_set_int_array(int connectionID, const char* name, const int* values, size_t length,
                                    size_t offset);
/** As tarvo_set_float_array, for a byte array dataref; counts bytes. */
TARVO_C_API int tarvo_set_byte_array(int connectionID, const char* name, const unsigned char* values,
                                     size_t length, size_t offset);
/** Writes exactly length bytes of a byte-array dataref from offset on: the
 * text, zero-padded when shorter, cut when longer. */
TARVO_C_API int tarvo_set_string(int connectionID, const char* name, const char* value, size_t length,
                                 size_t offset);

/* ---- multi buffers (batches) --------------------------------------------
 * A batch belongs to the connection it was created through; its failures are
 * recorded on that connection. */

/** A new, empty batch that reads its datarefs: buffer handle (>= 0), or -1
 * for an invalid connection (not recorded). Owned by the connection. */
TARVO_C_API int tarvo_multi_create_getter(int connectionID);
/** As tarvo_multi_create_getter, for a batch that writes its datarefs. */
TARVO_C_API int tarvo_multi_create_setter(int connectionID);
/** Frees a batch of this connection, unregistering it if registered. 0; -1 for
 * an invalid handle or a batch of another connection (nothing recorded, the
 * batch stays), or a recorded failure. */
TARVO_C_API int tarvo_multi_destroy_buffer(int connectionID, int bufferID);

/* Adding an entry returns its index (0 for the first), or -1 for an invalid
 * handle or a NULL name (nothing recorded). It discards the batch's values
 * and invalidates pointers into it. */
/** Adds the int dataref name. */
TARVO_C_API tarvo_count_t tarvo_multi_add_int(int bufferID, const char* name);
/** Adds the float dataref name. */
TARVO_C_API tarvo_count_t tarvo_multi_add_float(int bufferID, const char* name);
/** Adds the double dataref name. */
TARVO_C_API tarvo_count_t tarvo_multi_add_double(int bufferID, const char* name);
/** Adds length elements of the float array name, from its element offset on. */
TARVO_C_API tarvo_count_t tarvo_multi_add_float_array(int bufferID, const char* name, size_t length,
                                                      size_t offset);
/** Adds length elements of the int array name, from its element offset on. */
TARVO_C_API tarvo_count_t tarvo_multi_add_int_array(int bufferID, const char* name, size_t length, size_t offset);
/** Adds length bytes of the byte array name, from its byte offset on. */
TARVO_C_API tarvo_count_t tarvo_multi_add_byte_array(int bufferID, const char* name, size_t length,
                                                     size_t offset);
/** 1 when the batch has its value buffer (it has entries), 0 when empty, -1
 * for an invalid handle. Records nothing. */
TARVO_C_API int tarvo_multi_finalize(int bufferID);

/* Registration and execution: 0, or -1 (recorded unless the handle is invalid). */
/** Registers the batch with the plugin on this connection unless it is
 * registered on it already; a batch whose registration again failed in
 * tarvo_reconnect is registered now. A batch without entries sends nothing.
 * Every reconnection registers the registered batches again by itself. */
TARVO_C_API int tarvo_multi_register(int bufferID);
/** Withdraws the registration. */
TARVO_C_API int tarvo_multi_unregister(int bufferID);
/** 1 when not registered or unregistered now, 0 when unregistering failed
 * (not recorded), -1 for an invalid handle. */
TARVO_C_API int tarvo_multi_unregister_safely(int bufferID);
/** Reads (getter) or writes (setter) all values of the batch in one exchange. */
TARVO_C_API int tarvo_multi_execute(int bufferID);

/* Values by entry index (datarefID), read and written in the batch's own
 * value buffer without traffic. A wrong index records
 * TARVO_ERROR_INVALID_ID, a wrong type TARVO_ERROR_TYPE_MISMATCH. Getters
 * take their output first and leave it untouched on failure. Pointers (NULL
 * on failure) point into the batch, are not freed by the caller and stay
 * valid until an entry is added or the batch is destroyed; a type's _ptr and
 * _const_ptr give the same address. */

/** Sets an int entry: 0, or -1. */
TARVO_C_API int tarvo_multi_set_int(int bufferID, size_t datarefID, int value);
/** Stores an int entry through value: 0, or -1. */
TARVO_C_API int tarvo_multi_get_int(int* value, int bufferID, size_t datarefID);
/** Address of an int entry, read only; NULL on failure. */
TARVO_C_API const int* tarvo_multi_get_int_const_ptr(int bufferID, size_t datarefID);
/** Address of an int entry, writable; NULL on failure. */
TARVO_C_API int* tarvo_multi_get_int_ptr(int bufferID, size_t datarefID);

/** Sets a float entry: 0, or -1. */
TARVO_C_API int tarvo_multi_set_float(int bufferID, size_t datarefID, float value);
/** Stores a float entry through value: 0, or -1. */
TARVO_C_API int tarvo_multi_get_float(float* value, int bufferID, size_t datarefID);
/** Address of a float entry, read only; NULL on failure. */
TARVO_C_API const float* tarvo_multi_get_float_const_ptr(int bufferID, size_t datarefID);
/** Address of a float entry, writable; NULL on failure. */
TARVO_C_API float* tarvo_multi_get_float_ptr(int bufferID, size_t datarefID);

/** Sets a double entry: 0, or -1. */
TARVO_C_API int tarvo_multi_set_double(int bufferID, size_t datarefID, double value);
/** Stores a double entry through value: 0, or -1. */
TARVO_C_API int tarvo_multi_get_double(double* value, int bufferID, size_t datarefID);
/** Address of a double entry, read only; NULL on failure. */
TARVO_C_API const double* tarvo_multi_get_double_const_ptr(int bufferID, size_t datarefID);
/** Address of a double entry, writable; NULL on failure. */
TARVO_C_API double* tarvo_multi_get_double_ptr(int bufferID, size_t datarefID);

/* Array entries: length counts elements (bytes for byte arrays), 0 meaning
 * all from offset to the entry's end, and offset counts from the start of
 * the entry; copies are clipped to the entry. The _ptr getters return NULL
 * without a recorded error when offset is not below the entry's length. */

/** Copies values into a float array entry: the number stored, or -1. */
TARVO_C_API tarvo_count_t tarvo_multi_set_float_array(int bufferID, size_t datarefID, const float* values,
                                                      size_t length, size_t offset);
/** Copies from a float array entry into dest: the number copied, or -1. */
TARVO_C_API tarvo_count_t tarvo_multi_get_float_array(float* dest, size_t length, size_t offset, int bufferID,
                                                      size_t datarefID);
/** Address of element offset of a float array entry, or NULL. */
TARVO_C_API const float* tarvo_multi_get_float_array_ptr(int bufferID, size_t datarefID, size_t offset);

/** Copies values into an int array entry: the number stored, or -1. */
TARVO_C_API tarvo_count_t tarvo_multi_set_int_array(int bufferID, size_t datarefID, const int* values,
                                                    size_t length, size_t offset);
/** Copies from an int array entry into dest: the number copied, or -1. */
TARVO_C_API tarvo_count_t tarvo_multi_get_int_array(int* dest, size_t length, size_t offset, int bufferID,
                                                    size_t datarefID);
/** Address of element offset of an int array entry, or NULL. */
TARVO_C_API const int* tarvo_multi_get_int_array_ptr(int bufferID, size_t datarefID, size_t offset);

/** Copies bytes into a byte array entry: the number stored, or -1. */
TARVO_C_API tarvo_count_t tarvo_multi_set_byte_array(int bufferID, size_t datarefID, const unsigned char* values,
                                                     size_t length, size_t offset);
/** Copies from a byte array entry into dest: the number copied, or -1. */
TARVO_C_API tarvo_count_t tarvo_multi_get_byte_array(unsigned char* dest, size_t length, size_t offset,
                                                     int bufferID, size_t datarefID);
/** Address of byte offset of a byte array entry, or NULL. */
TARVO_C_API const unsigned char* tarvo_multi_get_byte_array_ptr(int bufferID, size_t datarefID, size_t offset);

/** Copies the text (without its terminator) into a byte array entry from
 * byte offset on, clipped: the bytes stored, or -1 (a NULL value is recorded
 * as TARVO_ERROR_OTHER). */
TARVO_C_API tarvo_count_t tarvo_multi_set_string(int bufferID, size_t datarefID, const char* value, size_t offset);
/** Byte offset of a byte array entry as text, or NULL as for the _ptr getters;
 * the text need not be zero-terminated within the entry. */
TARVO_C_API const char* tarvo_multi_get_string_ptr(int bufferID, size_t datarefID, size_t offset);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_TARVO_H */
