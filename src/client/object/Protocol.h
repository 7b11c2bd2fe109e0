#pragma once

// The bytes of the remote-access protocol, shared by the client and by
// anything that plays the plugin's part. Plain constants, no dependencies.

namespace tarvo {

// Command bytes. High digit: 0 single values and unregistered batches,
// 1 registered getters, 2 registered setters, 3 versions/reload/situation,
// 4 messages, 5 hotkeys.
constexpr unsigned char COMMAND_GET_SINGLE = 0x01;
constexpr unsigned char COMMAND_SET_SINGLE = 0x02;
constexpr unsigned char COMMAND_GET_MULTI = 0x03;
constexpr unsigned char COMMAND_SET_MULTI = 0x04;
constexpr unsigned char COMMAND_REGISTER_GET_MULTI = 0x11;
constexpr unsigned char COMMAND_UNREGISTER_GET_MULTI = 0x12;
constexpr unsigned char COMMAND_EXECUTE_GET_MULTI = 0x13;
constexpr unsigned char COMMAND_REGISTER_SET_MULTI = 0x21;
constexpr unsigned char COMMAND_UNREGISTER_SET_MULTI = 0x22;
constexpr unsigned char COMMAND_EXECUTE_SET_MULTI = 0x23;
constexpr unsigned char COMMAND_GET_VERSIONS = 0x31;
constexpr unsigned char COMMAND_RELOAD_PLUGINS = 0x32;
constexpr unsigned char COMMAND_SAVE_SITUATION = 0x33;
constexpr unsigned char COMMAND_SHOW_MESSAGE = 0x41;
constexpr unsigned char COMMAND_REGISTER_HOTKEYS = 0x51;
constexpr unsigned char COMMAND_QUERY_HOTKEYS = 0x52;
constexpr unsigned char COMMAND_UNREGISTER_HOTKEYS = 0x53;

// Value type codes. Only the array types (0x11 to 0x13) carry a length and
// an offset on the wire.
constexpr unsigned char TYPE_INT = 0x01;
constexpr unsigned char TYPE_FLOAT = 0x02;
constexpr unsigned char TYPE_DOUBLE = 0x03;
constexpr unsigned char TYPE_FLOAT_ARRAY = 0x11;
constexpr unsigned char TYPE_INT_ARRAY = 0x12;
constexpr unsigned char TYPE_BYTE_ARRAY = 0x13;

// Result codes, the byte that opens every reply. 9 to 254 are undefined and
// count as RESULT_OTHER_ERROR.
constexpr unsigned char RESULT_OK = 0;
constexpr unsigned char RESULT_INVALID_COMMAND = 1;
constexpr unsigned char RESULT_UNKNOWN_DATAREF = 2;
constexpr unsigned char RESULT_INVALID_TYPE = 3;
constexpr unsigned char RESULT_INVALID_LENGTH = 4;
constexpr unsigned char RESULT_INVALID_OFFSET = 5;
constexpr unsigned char RESULT_INVALID_COUNT = 6;
constexpr unsigned char RESULT_INVALID_ID = 7;
constexpr unsigned char RESULT_INVALID_DURATION = 8;
constexpr unsigned char RESULT_OTHER_ERROR = 255;

constexpr bool isArrayType(unsigned char type) { return type >= TYPE_FLOAT_ARRAY && type <= TYPE_BYTE_ARRAY; }

// Bytes per element (per value for scalars); 0 for unknown codes.
constexpr unsigned elementSize(unsigned char type)
{
    return type == TYPE_DOUBLE ? 8u
         : (type == TYPE_INT || type == TYPE_FLOAT || type == TYPE_FLOAT_ARRAY || type == TYPE_INT_ARRAY) ? 4u
         : type == TYPE_BYTE_ARRAY ? 1u
         : 0u;
}

} // namespace tarvo
