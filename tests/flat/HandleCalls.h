/*
 * Builds tables of small predicates, each making one call through the flat interface with a handle
 * supplied later, so a test can cross a list of dead handles with a list of functions. One table
 * is for handles that name a connection, the other for handles that name a multi buffer.
 * tarvo_multi_destroy_buffer takes both kinds and so stands in both tables, each time with the
 * other handle fixed to a live one given by the caller. The remaining arguments are ordinary,
 * which leaves the handle as the reason for the failure. The predicates keep no state between
 * calls, so one table can be run against many handles.
 */
#pragma once

// Every flat function, called with one handle and checked for its failure
// result: true when the call failed as for an invalid handle and wrote
// nothing through its output pointers.

#include <tarvo/tarvo.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvo {
namespace test {

// One row of a table. The name is the function's name without its tarvo_ prefix, sometimes with a
// suffix for a variant such as a null sub-code, and callers print it beside the handle when a
// check fails.
struct HandleCall {
    std::string name;
    // Makes the real call and compares the result with the failure value of that function's return
    // type: -1 for integers, nullptr for pointers. Where the call has outputs, they are seeded
    // first and must still hold the seed afterwards. Run it with dead handles: with a live one the
    // call takes effect, and the destroy row would really destroy the connection.
    std::function<bool(int handle)> failsCleanly;
};

// Functions that take a connection handle. validBuffer: a live buffer
// handle for tarvo_multi_destroy_buffer.
inline std::vector<HandleCall> connectionCalls(int validBuffer)
{
    // The lambdas below capture these arrays by value, which copies the elements into each
    // closure. The rows outlive this function's frame, so a capture by reference would leave them
    // reading dead stack memory. Each array has two elements to match the count of 2 passed with
    // it.
    const float f[2] = {1, 2};
    const int i[2] = {1, 2};
    const unsigned char b[2] = {1, 2};
    const unsigned short codes[2] = {1, 2};
    // tarvo_clear_last_error has no result to compare, so its row returns true once the call comes
    // back; it shows that a bad handle is tolerated and nothing more. Both string and array
    // allocating calls signal failure with nullptr instead of -1.
    return {
        {"get_last_error", [](int h) { int s = 7; return tarvo_get_last_error(h, &s) == -1 && s == 7; }},
        {"get_last_error_null_sub", [](int h) { return tarvo_get_last_error(h, nullptr) == -1; }},
        {"get_last_error_string", [](int h) { return tarvo_get_last_error_string(h) == nullptr; }},
        {"clear_last_error", [](int h) { tarvo_clear_last_error(h); return true; }},
        {"disconnect", [](int h) { return tarvo_disconnect(h) == -1; }},
        {"reconnect", [](int h) { return tarvo_reconnect(h) == -1; }},
        {"set_timeout", [](int h) { return tarvo_set_timeout(h, 10) == -1; }},
        {"destroy", [](int h) { return tarvo_destroy(h) == -1; }},
        {"get_versions", [](int h) {
             // Three different seeds, so a write to one output, or a value stored in the wrong
             // one, breaks the comparison.
             int a = 7, b2 = 8, c = 9;
             return tarvo_get_versions(h, &a, &b2, &c) == -1 && a == 7 && b2 == 8 && c == 9;
         }},
        {"reload_plugins", [](int h) { return tarvo_reload_plugins(h) == -1; }},
        {"save_situation", [](int h) { return tarvo_save_situation(h, "p") == -1; }},
        {"show_message", [](int h) { return tarvo_show_message(h, "m", 1.0f) == -1; }},
        {"register_hotkeys", [codes](int h) { return tarvo_register_hotkeys(h, codes, 2) == -1; }},
        {"query_hotkeys", [](int h) {
             // 7 is neither of the states 0 and 1 that the scripted peer sends, and it is not the
             // 0 that a successful query puts in surplus slots. Clearing the array before looking
             // at the handle would therefore show up as a write.
             unsigned char s[2] = {7, 7};
             return tarvo_query_hotkeys(h, s, 2) == -1 && s[0] == 7 && s[1] == 7;
         }},
        {"unregister_hotkeys", [](int h) { return tarvo_unregister_hotkeys(h) == -1; }},
        {"get_int", [](int h) { int v = 7; return tarvo_get_int(&v, h, "n") == -1 && v == 7; }},
        {"get_float", [](int h) { float v = 7; return tarvo_get_float(&v, h, "n") == -1 && v == 7; }},
        {"get_double", [](int h) { double v = 7; return tarvo_get_double(&v, h, "n") == -1 && v == 7; }},
        {"get_float_array", [](int h) {
             // Both elements are checked, so a partial fill or an early clear of the destination
             // is noticed even when the result is -1.
             float d[2] = {7, 7};
             return tarvo_get_float_array(d, 2, 0, h, "n") == -1 && d[0] == 7 && d[1] == 7;
         }},
        {"get_int_array", [](int h) {
             int d[2] = {7, 7};
             return tarvo_get_int_array(d, 2, 0, h, "n") == -1 && d[0] == 7 && d[1] == 7;
         }},
        {"get_byte_array", [](int h) {
             unsigned char d[2] = {7, 7};
             return tarvo_get_byte_array(d, 2, 0, h, "n") == -1 && d[0] == 7 && d[1] == 7;
         }},
        {"get_float_array_new", [](int h) {
             // A nonzero seed tells an untouched count from one reset to 0 before the failure. The
             // expected result is nullptr, so there is no array to release here.
             size_t n = 7;
             return tarvo_get_float_array_new(&n, 0, h, "n") == nullptr && n == 7;
         }},
        {"get_int_array_new", [](int h) {
             size_t n = 7;
             return tarvo_get_int_array_new(&n, 0, h, "n") == nullptr && n == 7;
         }},
        {"get_byte_array_new", [](int h) {
             size_t n = 7;
             return tarvo_get_byte_array_new(&n, 0, h, "n") == nullptr && n == 7;
         }},
        {"set_int", [](int h) { return tarvo_set_int(h, "n", 1) == -1; }},
        {"set_float", [](int h) { return tarvo_set_float(h, "n", 1) == -1; }},
        {"set_double", [](int h) { return tarvo_set_double(h, "n", 1) == -1; }},
        {"set_float_array", [f](int h) { return tarvo_set_float_array(h, "n", f, 2, 0) == -1; }},
        {"set_int_array", [i](int h) { return tarvo_set_int_array(h, "n", i, 2, 0) == -1; }},
        {"set_byte_array", [b](int h) { return tarvo_set_byte_array(h, "n", b, 2, 0) == -1; }},
        {"set_string", [](int h) { return tarvo_set_string(h, "n", "s", 2, 0) == -1; }},
        {"multi_create_getter", [](int h) { return tarvo_multi_create_getter(h) == -1; }},
        {"multi_create_setter", [](int h) { return tarvo_multi_create_setter(h) == -1; }},
        {"multi_destroy_buffer", [validBuffer](int h) { return tarvo_multi_destroy_buffer(h, validBuffer) == -1; }},
    };
}

// Functions that take a buffer handle. validConnection: a live connection
// handle for tarvo_multi_destroy_buffer.
inline std::vector<HandleCall> bufferCalls(int validConnection)
{
    // Copied into the closures for the same reason as in connectionCalls: the rows are run after
    // this function has returned.
    const float f[2] = {1, 2};
    const int i[2] = {1, 2};
    const unsigned char b[2] = {1, 2};
    // Here the handle under test is the second argument of tarvo_multi_destroy_buffer and the
    // connection is the live one, the reverse of the row in connectionCalls. The entry rows use
    // index 0, which a buffer with one entry would accept, so a stale handle that still reached
    // its old buffer would not be hidden by an index failure.
    return {
        {"multi_destroy_buffer", [validConnection](int h) { return tarvo_multi_destroy_buffer(validConnection, h) == -1; }},
        {"multi_add_int", [](int h) { return tarvo_multi_add_int(h, "n") == -1; }},
        {"multi_add_float", [](int h) { return tarvo_multi_add_float(h, "n") == -1; }},
        {"multi_add_double", [](int h) { return tarvo_multi_add_double(h, "n") == -1; }},
        {"multi_add_float_array", [](int h) { return tarvo_multi_add_float_array(h, "n", 2, 0) == -1; }},
        {"multi_add_int_array", [](int h) { return tarvo_multi_add_int_array(h, "n", 2, 0) == -1; }},
        {"multi_add_byte_array", [](int h) { return tarvo_multi_add_byte_array(h, "n", 2, 0) == -1; }},
        {"multi_finalize", [](int h) { return tarvo_multi_finalize(h) == -1; }},
        {"multi_register", [](int h) { return tarvo_multi_register(h) == -1; }},
        {"multi_unregister", [](int h) { return tarvo_multi_unregister(h) == -1; }},
        {"multi_unregister_safely", [](int h) { return tarvo_multi_unregister_safely(h) == -1; }},
        {"multi_execute", [](int h) { return tarvo_multi_execute(h) == -1; }},
        {"multi_set_int", [](int h) { return tarvo_multi_set_int(h, 0, 1) == -1; }},
        {"multi_get_int", [](int h) { int v = 7; return tarvo_multi_get_int(&v, h, 0) == -1 && v == 7; }},
        {"multi_get_int_const_ptr", [](int h) { return tarvo_multi_get_int_const_ptr(h, 0) == nullptr; }},
        {"multi_get_int_ptr", [](int h) { return tarvo_multi_get_int_ptr(h, 0) == nullptr; }},
        {"multi_set_float", [](int h) { return tarvo_multi_set_float(h, 0, 1) == -1; }},
        {"multi_get_float", [](int h) { float v = 7; return tarvo_multi_get_float(&v, h, 0) == -1 && v == 7; }},
        {"multi_get_float_const_ptr", [](int h) { return tarvo_multi_get_float_const_ptr(h, 0) == nullptr; }},
        {"multi_get_float_ptr", [](int h) { return tarvo_multi_get_float_ptr(h, 0) == nullptr; }},
        {"multi_set_double", [](int h) { return tarvo_multi_set_double(h, 0, 1) == -1; }},
        {"multi_get_double", [](int h) { double v = 7; return tarvo_multi_get_double(&v, h, 0) == -1 && v == 7; }},
        {"multi_get_double_const_ptr", [](int h) { return tarvo_multi_get_double_const_ptr(h, 0) == nullptr; }},
        {"multi_get_double_ptr", [](int h) { return tarvo_multi_get_double_ptr(h, 0) == nullptr; }},
        {"multi_set_float_array", [f](int h) { return tarvo_multi_set_float_array(h, 0, f, 2, 0) == -1; }},
        {"multi_get_float_array", [](int h) {
             // On success this call returns the number of elements copied, so -1 cannot be
             // mistaken for an empty or a short copy.
             float d[2] = {7, 7};
             return tarvo_multi_get_float_array(d, 2, 0, h, 0) == -1 && d[0] == 7 && d[1] == 7;
         }},
        {"multi_get_float_array_ptr", [](int h) { return tarvo_multi_get_float_array_ptr(h, 0, 0) == nullptr; }},
        {"multi_set_int_array", [i](int h) { return tarvo_multi_set_int_array(h, 0, i, 2, 0) == -1; }},
        {"multi_get_int_array", [](int h) {
             int d[2] = {7, 7};
             return tarvo_multi_get_int_array(d, 2, 0, h, 0) == -1 && d[0] == 7 && d[1] == 7;
         }},
        {"multi_get_int_array_ptr", [](int h) { return tarvo_multi_get_int_array_ptr(h, 0, 0) == nullptr; }},
        {"multi_set_byte_array", [b](int h) { return tarvo_multi_set_byte_array(h, 0, b, 2, 0) == -1; }},
        {"multi_get_byte_array", [](int h) {
             unsigned char d[2] = {7, 7};
             return tarvo_multi_get_byte_array(d, 2, 0, h, 0) == -1 && d[0] == 7 && d[1] == 7;
         }},
        {"multi_get_byte_array_ptr", [](int h) { return tarvo_multi_get_byte_array_ptr(h, 0, 0) == nullptr; }},
        {"multi_set_string", [](int h) { return tarvo_multi_set_string(h, 0, "s", 0) == -1; }},
        {"multi_get_string_ptr", [](int h) { return tarvo_multi_get_string_ptr(h, 0, 0) == nullptr; }},
    };
}

} // namespace test
} // namespace tarvo
