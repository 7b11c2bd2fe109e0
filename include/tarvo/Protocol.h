// SPDX-License-Identifier: MIT
/// @file Protocol.h
/// @brief The bytes of the remote-access protocol.
///
/// Shared by the client and by anything that plays the plugin's part. Plain
/// constants, no dependencies.
#pragma once

namespace tarvo {

/// @name Command bytes
/// High digit: 0 single values and unregistered batches, 1 registered
/// getters, 2 registered setters, 3 versions/reload/situation, 4 messages,
/// 5 hotkeys.
//@{
constexpr unsigned char COMMAND_GET_SINGLE = 0x01; ///< read one dataref
constexpr unsigned char COMMAND_SET_SINGLE = 0x02; ///< write one dataref
constexpr unsigned char COMMAND_GET_MULTI = 0x03; ///< read an unregistered batch
constexpr unsigned char COMMAND_SET_MULTI = 0x04; ///< write an unregistered batch
constexpr unsigned char COMMAND_REGISTER_GET_MULTI = 0x11; ///< register a getter batch
constexpr unsigned char COMMAND_UNREGISTER_GET_MULTI = 0x12; ///< unregister a getter batch
constexpr unsigned char COMMAND_EXECUTE_GET_MULTI = 0x13; ///< read a registered batch
constexpr unsigned char COMMAND_REGISTER_SET_MULTI = 0x21; ///< register a setter batch
constexpr unsigned char COMMAND_UNREGISTER_SET_MULTI = 0x22; ///< unregister a setter batch
constexpr unsigned char COMMAND_EXECUTE_SET_MULTI = 0x23; ///< write a registered batch
constexpr unsigned char COMMAND_GET_VERSIONS = 0x31; ///< the three version numbers
constexpr unsigned char COMMAND_RELOAD_PLUGINS = 0x32; ///< reload the plugins
constexpr unsigned char COMMAND_SAVE_SITUATION = 0x33; ///< save the situation
constexpr unsigned char COMMAND_SHOW_MESSAGE = 0x41; ///< show a message
constexpr unsigned char COMMAND_REGISTER_HOTKEYS = 0x51; ///< register hotkeys
constexpr unsigned char COMMAND_QUERY_HOTKEYS = 0x52; ///< query the hotkeys' states
constexpr unsigned char COMMAND_UNREGISTER_HOTKEYS = 0x53; ///< unregister the hotkeys
//@}

/// @name Value type codes
/// Only the array types (0x11 to 0x13) carry a length and an offset on the
/// wire.
//@{
constexpr unsigned char TYPE_INT = 0x01; ///< 32-bit int
constexpr unsigned char TYPE_FLOAT = 0x02; ///< 32-bit float
constexpr unsigned char TYPE_DOUBLE = 0x03; ///< 64-bit double
constexpr unsigned char TYPE_FLOAT_ARRAY = 0x11; ///< array of floats
constexpr unsigned char TYPE_INT_ARRAY = 0x12; ///< array of ints
constexpr unsigned char TYPE_BYTE_ARRAY = 0x13; ///< array of bytes, also text
//@}

/// @name Result codes
/// The byte that opens every reply. 9 to 254 are undefined and count as
/// RESULT_OTHER_ERROR.
//@{
constexpr unsigned char RESULT_OK = 0; ///< success
constexpr unsigned char RESULT_INVALID_COMMAND = 1; ///< unknown command
constexpr unsigned char RESULT_UNKNOWN_DATAREF = 2; ///< no dataref of that name
constexpr unsigned char RESULT_INVALID_TYPE = 3; ///< the dataref has another type
constexpr unsigned char RESULT_INVALID_LENGTH = 4; ///< a length the dataref cannot take
constexpr unsigned char RESULT_INVALID_OFFSET = 5; ///< an offset past the dataref's end
constexpr unsigned char RESULT_INVALID_COUNT = 6; ///< a count the plugin refuses
constexpr unsigned char RESULT_INVALID_ID = 7; ///< no registered batch of that ID
constexpr unsigned char RESULT_INVALID_DURATION = 8; ///< a message duration the plugin refuses
constexpr unsigned char RESULT_OTHER_ERROR = 255; ///< anything else
//@}

/// Whether @p type is one of the array types.
constexpr bool isArrayType(unsigned char type) { return type >= TYPE_FLOAT_ARRAY && type <= TYPE_BYTE_ARRAY; }

/// Bytes per element (per value for scalars); 0 for unknown codes.
constexpr unsigned elementSize(unsigned char type)
{
    return type == TYPE_DOUBLE ? 8u
         : (type == TYPE_INT || type == TYPE_FLOAT || type == TYPE_FLOAT_ARRAY || type == TYPE_INT_ARRAY) ? 4u
         : type == TYPE_BYTE_ARRAY ? 1u
         : 0u;
}

} // namespace tarvo
