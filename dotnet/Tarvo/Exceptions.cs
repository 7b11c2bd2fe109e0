using System;

namespace Tarvo
{
    /// <summary>The flat interface's last-error codes.</summary>
    public enum ErrorCode
    {
        /// <summary>Nothing recorded: the library gave no reason.</summary>
        None = 0,
        /// <summary>The transport failed; the sub-code is the system's error code.</summary>
        IO = 1,
        /// <summary>The simulator refused; the sub-code is its result.</summary>
        Protocol = 2,
        /// <summary>A batch entry was used as another type.</summary>
        TypeMismatch = 4,
        /// <summary>A batch has no entry of that index.</summary>
        InvalidId = 5,
        /// <summary>Anything else: a refused argument, memory.</summary>
        Other = 255,
        /// <summary>No open connection.</summary>
        NotConnected = 2250,
    }

    /// <summary>The simulator's result codes for a refused request.</summary>
    public enum ProtocolResult
    {
        /// <summary>The simulator does not know the command.</summary>
        InvalidCommand = 1,
        /// <summary>No dataref of that name.</summary>
        UnknownDataref = 2,
        /// <summary>The dataref has another type.</summary>
        InvalidType = 3,
        /// <summary>More elements than the dataref has.</summary>
        InvalidLength = 4,
        /// <summary>An offset past the dataref's end.</summary>
        InvalidOffset = 5,
        /// <summary>A count the simulator does not take.</summary>
        InvalidCount = 6,
        /// <summary>No batch or entry of that ID.</summary>
        InvalidId = 7,
        /// <summary>A duration the simulator does not take.</summary>
        InvalidDuration = 8,
        /// <summary>Anything else, such as a write to a read-only dataref.</summary>
        OtherError = 255,
    }

    /// <summary>
    /// Every failure tarvo reports. <see cref="Code"/> and
    /// <see cref="SubCode"/> are the library's last error; the message is its
    /// own text, after what was being done.
    /// </summary>
    public class TarvoException : Exception
    {
        /// <summary>A failure with the given message and last error.</summary>
        public TarvoException(string message, ErrorCode code = ErrorCode.None, int subCode = 0)
            : base(message)
        {
            Code = code;
            SubCode = subCode;
        }

        /// <summary>What kind of failure the library recorded.</summary>
        public ErrorCode Code { get; }

        /// <summary>The detail of <see cref="Code"/>: the system's error code for <see cref="ErrorCode.IO"/>, the result byte for <see cref="ErrorCode.Protocol"/>.</summary>
        public int SubCode { get; }

        // The exception for a last error as the library recorded it: the
        // refused entry's position and the result byte where it gave them
        // (-1 where not).
        internal static TarvoException FromLastError(int code, int subCode, string? text, string context,
                                                     int position = -1, int result = -1)
        {
            string message = text ?? "tarvo error " + code;
            if (!string.IsNullOrEmpty(context))
                message = context + ": " + message;
            switch ((ErrorCode)code)
            {
                case ErrorCode.IO: return new TarvoIOException(message, subCode);
                case ErrorCode.Protocol:
                    return new TarvoProtocolException(message, result >= 0 ? result : subCode,
                                                      position >= 0 ? position : (int?)null);
                case ErrorCode.NotConnected: return new TarvoNotConnectedException(message);
                case ErrorCode.TypeMismatch: return new TarvoTypeMismatchException(message);
                case ErrorCode.InvalidId: return new TarvoInvalidIdException(message);
                default: return new TarvoException(message, (ErrorCode)code, subCode);
            }
        }
    }

    /// <summary>
    /// The transport failed: <see cref="OSErrorCode"/> is the system's code
    /// (errno on Linux, the Winsock or Win32 code on Windows). The connection
    /// stays failed until <see cref="Connection.Reconnect"/>.
    /// </summary>
    public class TarvoIOException : TarvoException
    {
        /// <summary>A transport failure with the system's error code.</summary>
        public TarvoIOException(string message, int osErrorCode)
            : base(message, ErrorCode.IO, osErrorCode)
        {
        }

        /// <summary>The system's error code: ETIMEDOUT when a time limit ran out, ECONNREFUSED when nothing listens.</summary>
        public int OSErrorCode => SubCode;
    }

    /// <summary>
    /// The simulator refused the request; the connection stays usable.
    /// </summary>
    public class TarvoProtocolException : TarvoException
    {
        /// <summary>A refusal with the simulator's result byte and, for a batch, the refused entry's position.</summary>
        public TarvoProtocolException(string message, int result, int? position = null)
            : base(message, ErrorCode.Protocol, result)
        {
            ResultByte = result;
            Position = position;
        }

        /// <summary>The result byte the simulator answered with (1 to 255).</summary>
        public int ResultByte { get; }

        /// <summary>The same as a <see cref="ProtocolResult"/>.</summary>
        public ProtocolResult Result => (ProtocolResult)ResultByte;

        /// <summary>The 0-based position of the refused entry in its batch, where the simulator names one; else null.</summary>
        public int? Position { get; }
    }

    /// <summary>There is no open connection.</summary>
    public class TarvoNotConnectedException : TarvoException
    {
        /// <summary>The failure with its message.</summary>
        public TarvoNotConnectedException(string message) : base(message, ErrorCode.NotConnected) { }
    }

    /// <summary>A batch entry was used as a type it does not have.</summary>
    public class TarvoTypeMismatchException : TarvoException
    {
        /// <summary>The failure with its message.</summary>
        public TarvoTypeMismatchException(string message) : base(message, ErrorCode.TypeMismatch) { }
    }

    /// <summary>A batch has no entry of that index.</summary>
    public class TarvoInvalidIdException : TarvoException
    {
        /// <summary>The failure with its message.</summary>
        public TarvoInvalidIdException(string message) : base(message, ErrorCode.InvalidId) { }
    }
}
