using System;
using System.Text.RegularExpressions;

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
        InvalidCommand = 1,
        UnknownDataref = 2,
        InvalidType = 3,
        InvalidLength = 4,
        InvalidOffset = 5,
        InvalidCount = 6,
        InvalidId = 7,
        InvalidDuration = 8,
        OtherError = 255,
    }

    /// <summary>
    /// Every failure tarvo reports. <see cref="Code"/> and
    /// <see cref="SubCode"/> are the library's last error; the message is its
    /// own text, after what was being done.
    /// </summary>
    public class TarvoException : Exception
    {
        public TarvoException(string message, ErrorCode code = ErrorCode.None, int subCode = 0)
            : base(message)
        {
            Code = code;
            SubCode = subCode;
        }

        public ErrorCode Code { get; }
        public int SubCode { get; }

        // The exception for a last error as the library recorded it.
        internal static TarvoException FromLastError(int code, int subCode, string text, string context)
        {
            string message = text ?? "tarvo error " + code;
            if (!string.IsNullOrEmpty(context))
                message = context + ": " + message;
            switch ((ErrorCode)code)
            {
                case ErrorCode.IO: return new TarvoIOException(message, subCode);
                case ErrorCode.Protocol: return new TarvoProtocolException(message, subCode);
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
        public TarvoIOException(string message, int osErrorCode)
            : base(message, ErrorCode.IO, osErrorCode)
        {
        }

        public int OSErrorCode => SubCode;
    }

    /// <summary>
    /// The simulator refused the request; the connection stays usable.
    /// <see cref="Position"/> is the refused entry's position in its batch
    /// where the simulator names one.
    /// </summary>
    public class TarvoProtocolException : TarvoException
    {
        // The flat interface carries the position in the message only.
        private static readonly Regex PositionText = new Regex(@"\(# (-?\d+)\)$");

        public TarvoProtocolException(string message, int result)
            : base(message, ErrorCode.Protocol, result)
        {
            Match found = PositionText.Match(message);
            if (found.Success)
                Position = int.Parse(found.Groups[1].Value);
        }

        public ProtocolResult Result => (ProtocolResult)SubCode;
        public int? Position { get; }
    }

    /// <summary>There is no open connection.</summary>
    public class TarvoNotConnectedException : TarvoException
    {
        public TarvoNotConnectedException(string message) : base(message, ErrorCode.NotConnected) { }
    }

    /// <summary>A batch entry was used as a type it does not have.</summary>
    public class TarvoTypeMismatchException : TarvoException
    {
        public TarvoTypeMismatchException(string message) : base(message, ErrorCode.TypeMismatch) { }
    }

    /// <summary>A batch has no entry of that index.</summary>
    public class TarvoInvalidIdException : TarvoException
    {
        public TarvoInvalidIdException(string message) : base(message, ErrorCode.InvalidId) { }
    }
}
