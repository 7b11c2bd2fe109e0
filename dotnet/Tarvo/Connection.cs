using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;

namespace Tarvo
{
    /// <summary>The three version numbers, in the order the simulator sends them.</summary>
    public readonly struct Versions : IEquatable<Versions>
    {
        /// <summary>The three numbers.</summary>
        public Versions(int first, int second, int third)
        {
            First = first;
            Second = second;
            Third = third;
        }

        /// <summary>The first number the simulator sends.</summary>
        public int First { get; }
        /// <summary>The second number.</summary>
        public int Second { get; }
        /// <summary>The third number.</summary>
        public int Third { get; }

        /// <summary>Whether all three numbers are the same.</summary>
        public bool Equals(Versions other) => First == other.First && Second == other.Second && Third == other.Third;

        /// <inheritdoc/>
        public override bool Equals(object? obj) => obj is Versions other && Equals(other);

        /// <inheritdoc/>
        public override int GetHashCode() => (First * 397 ^ Second) * 397 ^ Third;

        /// <summary>The numbers, separated by spaces.</summary>
        public override string ToString() => First + " " + Second + " " + Third;
    }

    /// <summary>
    /// One connection to the simulator's plugin, from <see cref="Tcp"/> or
    /// <see cref="Local"/>. Every call blocks until the simulator has answered
    /// (at most <see cref="Timeout"/> per wait) and throws a
    /// <see cref="TarvoException"/> when it fails. Any thread may use any
    /// connection; calls take turns over one lock for the process.
    /// </summary>
    /// <remarks>
    /// <see cref="Dispose"/> and the finalizer never wait for a call in
    /// flight on another thread: the connection is then closed by that
    /// thread as soon as its call returns, and every later call throws
    /// <see cref="ObjectDisposedException"/>.
    /// </remarks>
    public sealed unsafe class Connection : IDisposable
    {
        /// <summary>The local channel the plugin serves.</summary>
        public const string DefaultChannel = "tarvo";
        /// <summary>The plugin's TCP port.</summary>
        public const int DefaultPort = 22610;

        private readonly string host;
        private readonly int port;
        // Kept under their own lock, never held across a flat call, so that
        // Dispose never waits behind one.
        private readonly List<Batch> batches = new List<Batch>();
        private volatile ConnectionHandle handle;
        private volatile bool disposed;
        private int timeoutMs;
        private ushort[]? hotkeys;

        private Connection(string host, int port, int timeoutMs)
        {
            this.host = host;
            this.port = port;
            this.timeoutMs = timeoutMs;
            handle = Open(host, port, timeoutMs);
        }

        /// <summary>
        /// Connects over TCP to host (an IPv4 address or a host name). A
        /// timeout bounds the connect (name resolution aside) and becomes
        /// the connection's <see cref="Timeout"/>; none waits as long as the
        /// system does.
        /// </summary>
        public static Connection Tcp(string host, int port = DefaultPort, TimeSpan? timeout = null)
        {
            if (host == null)
                throw new ArgumentNullException(nameof(host));
            if (port < 1 || port > 65535)
                throw new ArgumentOutOfRangeException(nameof(port), "port must be between 1 and 65535");
            return new Connection(host, port, Milliseconds(timeout ?? System.Threading.Timeout.InfiniteTimeSpan));
        }

        /// <summary>
        /// Connects over the local channel (on Windows the named pipe
        /// \\.\pipe\channel); a timeout as for <see cref="Tcp"/>.
        /// </summary>
        public static Connection Local(string channel = DefaultChannel, TimeSpan? timeout = null)
        {
            if (channel == null)
                throw new ArgumentNullException(nameof(channel));
            return new Connection(channel, 0, Milliseconds(timeout ?? System.Threading.Timeout.InfiniteTimeSpan));
        }

        /// <summary>Where the connection goes: local:NAME or tcp:HOST:PORT.</summary>
        public string Endpoint => port == 0 ? "local:" + host : "tcp:" + host + ":" + port;

        // The flat handle; -1 once disposed. Read under the lock.
        internal int Handle => handle.Id;

        internal ConnectionHandle SafeHandle => handle;

        // A new handle to the endpoint, or the exception for why not.
        private static ConnectionHandle Open(string host, int port, int timeoutMs)
        {
            using (Native.Enter())
            {
                int id;
                fixed (byte* name = Utf8.Name.Encode(host, port == 0 ? "channel" : "host"))
                    id = port == 0 ? Native.tarvo_connect_local_timeout(name, timeoutMs)
                                   : Native.tarvo_connect_tcp_port_timeout(name, (ushort)port, timeoutMs);
                if (id >= 0)
                    return new ConnectionHandle(id);
                int sub;
                int code = Native.tarvo_get_last_connect_error(&sub);
                string? text = Native.FromUtf8(Native.tarvo_get_last_connect_error_string());
                string where = port == 0 ? "the local channel \"" + host + "\"" : host + ":" + port;
                throw TarvoException.FromLastError(code, sub, text ?? "failed", "cannot connect to " + where);
            }
        }

        /// <summary>
        /// Closes the connection and every batch made through it; again does
        /// nothing. Returns at once also while another thread's call is in
        /// flight, which then completes as it would have and closes the
        /// connection as it returns.
        /// </summary>
        public void Dispose()
        {
            disposed = true;
            // The connection first: destroying it frees its batches, which
            // then have nothing left to do.
            handle.Dispose();
            Batch[] all;
            lock (batches)
            {
                all = batches.ToArray();
                batches.Clear();
            }
            foreach (Batch batch in all)
                batch.Closed();
        }

        /// <summary>
        /// Connects again to the same endpoint, after the simulator restarted
        /// or the transport failed. Batches carry over with their entries and
        /// values, registered ones are registered again, and so are the
        /// hotkeys; the time limit stays and bounds the connect. On failure
        /// the connection is left as it was.
        /// </summary>
        public void Reconnect()
        {
            using (Native.Enter())
            {
                CheckOpen();
                ConnectionHandle old = handle;
                ConnectionHandle fresh = Open(host, port, timeoutMs);
                Batch[] all;
                lock (batches)
                    all = batches.ToArray();
                var moved = new List<Batch>();
                try
                {
                    handle = fresh;
                    foreach (Batch batch in all)
                    {
                        batch.MoveTo(fresh);
                        moved.Add(batch);
                    }
                    if (hotkeys != null)
                        SendHotkeys(hotkeys);
                }
                catch
                {
                    handle = old;
                    foreach (Batch batch in moved)
                        batch.MoveBack();
                    fresh.Dispose();
                    throw;
                }
                // Under the lock both go at once, the old batches with the old connection.
                old.Dispose();
                foreach (Batch batch in moved)
                    batch.Moved();
                // A Dispose on another thread meanwhile closed the old handle only.
                if (disposed)
                    fresh.Dispose();
            }
        }

        // ---- errors --------------------------------------------------------

        internal void CheckOpen()
        {
            if (handle.IsClosed)
                throw new ObjectDisposedException(nameof(Connection));
        }

        // The exception for the failure just reported. Under the lock.
        internal TarvoException Failure(string what)
        {
            int id = Handle;
            int sub;
            int code = Native.tarvo_get_last_error(id, &sub);
            string? text = Native.FromUtf8(Native.tarvo_get_last_error_string(id));
            int position = Native.tarvo_get_last_error_position(id);
            int result = Native.tarvo_get_last_error_result(id);
            // Cleared once thrown, so that a later failure the library does
            // not record is never blamed on this one.
            Native.tarvo_clear_last_error(id);
            if (code <= 0)
                return new TarvoException(what + ": failed");
            return TarvoException.FromLastError(code, sub, text, what, position, result);
        }

        internal long Check(long result, string what)
        {
            if (result < 0)
            {
                CheckOpen();
                throw Failure(what);
            }
            return result;
        }

        // ---- time limit ----------------------------------------------------

        /// <summary>
        /// The time limit for connecting (in <see cref="Reconnect"/>) and for
        /// each wait for the simulator during a request;
        /// <see cref="System.Threading.Timeout.InfiniteTimeSpan"/> (the default)
        /// for none. When it runs out the call throws
        /// <see cref="TarvoIOException"/> with the system's time-out code, and
        /// the connection stays failed until <see cref="Reconnect"/>.
        /// </summary>
        public TimeSpan Timeout
        {
            get => timeoutMs == 0 ? System.Threading.Timeout.InfiniteTimeSpan : TimeSpan.FromMilliseconds(timeoutMs);
            set
            {
                int ms = Milliseconds(value);
                using (Native.Enter())
                {
                    CheckOpen();
                    Check(Native.tarvo_set_timeout(Handle, ms), "set timeout");
                    timeoutMs = ms;
                }
            }
        }

        private static int Milliseconds(TimeSpan limit)
        {
            if (limit == System.Threading.Timeout.InfiniteTimeSpan)
                return 0;
            if (limit <= TimeSpan.Zero || limit.TotalMilliseconds > int.MaxValue)
                throw new ArgumentOutOfRangeException("timeout",
                    "a time limit is positive and below 25 days, or Timeout.InfiniteTimeSpan for none");
            // Rounded up: a limit below a millisecond must not become "none".
            return (int)Math.Ceiling(limit.TotalMilliseconds);
        }

        // ---- single datarefs -----------------------------------------------

        /// <summary>The int dataref name.</summary>
        public int GetInt(string name)
        {
            using (Native.Enter())
            {
                int value;
                fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                    if (Native.tarvo_get_int(&value, Handle, n) < 0)
                        Check(-1, name);
                return value;
            }
        }

        /// <summary>The float dataref name.</summary>
        public float GetFloat(string name)
        {
            using (Native.Enter())
            {
                float value;
                fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                    if (Native.tarvo_get_float(&value, Handle, n) < 0)
                        Check(-1, name);
                return value;
            }
        }

        /// <summary>The double dataref name.</summary>
        public double GetDouble(string name)
        {
            using (Native.Enter())
            {
                double value;
                fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                    if (Native.tarvo_get_double(&value, Handle, n) < 0)
                        Check(-1, name);
                return value;
            }
        }

        /// <summary>Sets the int dataref name.</summary>
        public void SetInt(string name, int value)
        {
            using (Native.Enter())
            fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                Check(Native.tarvo_set_int(Handle, n, value), name);
        }

        /// <summary>Sets the float dataref name.</summary>
        public void SetFloat(string name, float value)
        {
            using (Native.Enter())
            fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                Check(Native.tarvo_set_float(Handle, n, value), name);
        }

        /// <summary>Sets the double dataref name.</summary>
        public void SetDouble(string name, double value)
        {
            using (Native.Enter())
            fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                Check(Native.tarvo_set_double(Handle, n, value), name);
        }

        // ---- arrays --------------------------------------------------------
        // Into the caller's memory: elements from element offset on, as many
        // as the destination holds; the number stored is returned.

        private int ReadArray(Kind kind, void* dest, int room, int offset, string name)
        {
            NotNegative(offset, nameof(offset));
            using (Native.Enter())
            fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                return (int)Check(Native.GetArray(kind, dest, room, offset, Handle, n), name);
        }

        // Every element from offset on, in a new array.
        private T[] ReadAll<T>(Kind kind, int offset, string name) where T : unmanaged
        {
            NotNegative(offset, nameof(offset));
            using (Native.Enter())
            {
                UIntPtr length;
                void* all;
                fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                    all = Native.GetArrayNew(kind, &length, offset, Handle, n);
                if (all == null)
                    Check(-1, name);
                try
                {
                    var values = new T[(int)length];
                    long bytes = (long)length * sizeof(T);
                    fixed (T* to = values)
                        Buffer.MemoryCopy(all, to, bytes, bytes);
                    return values;
                }
                finally
                {
                    Native.tarvo_free(all);
                }
            }
        }

        private void WriteArray(Kind kind, string name, void* values, int length, int offset)
        {
            NotNegative(offset, nameof(offset));
            using (Native.Enter())
            fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                Check(Native.SetArray(kind, Handle, n, values, length, offset), name);
        }

        internal static void NotNegative(int value, string parameter)
        {
            if (value < 0)
                throw new ArgumentOutOfRangeException(parameter, "must not be negative");
        }

        internal static T NotNull<T>(T? value, string parameter) where T : class =>
            value ?? throw new ArgumentNullException(parameter);

        private int ReadInto<T>(Kind kind, string name, T[] destination, int offset) where T : unmanaged
        {
            fixed (T* p = NotNull(destination, nameof(destination)))
                return ReadArray(kind, p, destination.Length, offset, name);
        }

        private void WriteFrom<T>(Kind kind, string name, T[] values, int offset) where T : unmanaged
        {
            fixed (T* p = NotNull(values, nameof(values)))
                WriteArray(kind, name, p, values.Length, offset);
        }

        /// <summary>Every element of the float array dataref name from element offset on.</summary>
        public float[] GetFloatArray(string name, int offset = 0) => ReadAll<float>(Kind.Float, offset, name);

        /// <summary>Every element of the int array dataref name from element offset on.</summary>
        public int[] GetIntArray(string name, int offset = 0) => ReadAll<int>(Kind.Int, offset, name);

        /// <summary>Every byte of the byte array dataref name from byte offset on.</summary>
        public byte[] GetByteArray(string name, int offset = 0) => ReadAll<byte>(Kind.Byte, offset, name);

        /// <summary>Reads into destination, without a copy of our own: the number of elements stored.</summary>
        public int GetFloatArray(string name, float[] destination, int offset = 0) => ReadInto(Kind.Float, name, destination, offset);

        /// <summary>Reads into destination, without a copy of our own: the number of elements stored.</summary>
        public int GetIntArray(string name, int[] destination, int offset = 0) => ReadInto(Kind.Int, name, destination, offset);

        /// <summary>Reads into destination, without a copy of our own: the number of bytes stored.</summary>
        public int GetByteArray(string name, byte[] destination, int offset = 0) => ReadInto(Kind.Byte, name, destination, offset);

        /// <summary>Writes values into the float array dataref name from element offset on.</summary>
        public void SetFloatArray(string name, float[] values, int offset = 0) => WriteFrom(Kind.Float, name, values, offset);

        /// <summary>Writes values into the int array dataref name from element offset on.</summary>
        public void SetIntArray(string name, int[] values, int offset = 0) => WriteFrom(Kind.Int, name, values, offset);

        /// <summary>Writes values into the byte array dataref name from byte offset on.</summary>
        public void SetByteArray(string name, byte[] values, int offset = 0) => WriteFrom(Kind.Byte, name, values, offset);

#if NET8_0_OR_GREATER
        private int ReadInto<T>(Kind kind, string name, Span<T> destination, int offset) where T : unmanaged
        {
            fixed (T* p = destination)
                return ReadArray(kind, p, destination.Length, offset, name);
        }

        private void WriteFrom<T>(Kind kind, string name, ReadOnlySpan<T> values, int offset) where T : unmanaged
        {
            fixed (T* p = values)
                WriteArray(kind, name, p, values.Length, offset);
        }

        /// <summary>Reads into destination: the number of elements stored.</summary>
        public int GetFloatArray(string name, Span<float> destination, int offset = 0) => ReadInto(Kind.Float, name, destination, offset);

        /// <summary>Reads into destination: the number of elements stored.</summary>
        public int GetIntArray(string name, Span<int> destination, int offset = 0) => ReadInto(Kind.Int, name, destination, offset);

        /// <summary>Reads into destination: the number of bytes stored.</summary>
        public int GetByteArray(string name, Span<byte> destination, int offset = 0) => ReadInto(Kind.Byte, name, destination, offset);

        /// <summary>Writes values into the float array dataref name from element offset on.</summary>
        public void SetFloatArray(string name, ReadOnlySpan<float> values, int offset = 0) => WriteFrom(Kind.Float, name, values, offset);

        /// <summary>Writes values into the int array dataref name from element offset on.</summary>
        public void SetIntArray(string name, ReadOnlySpan<int> values, int offset = 0) => WriteFrom(Kind.Int, name, values, offset);

        /// <summary>Writes values into the byte array dataref name from byte offset on.</summary>
        public void SetByteArray(string name, ReadOnlySpan<byte> values, int offset = 0) => WriteFrom(Kind.Byte, name, values, offset);
#endif

        /// <summary>
        /// A byte array dataref read as UTF-8 text up to its first zero byte:
        /// all of it from offset on, or at most length bytes.
        /// </summary>
        public string GetString(string name, int offset = 0, int length = -1)
        {
            if (length < 0)
            {
                byte[] all = GetByteArray(name, offset);
                return Native.TextOf(all, all.Length);
            }
            var bytes = new byte[length];
            return Native.TextOf(bytes, GetByteArray(name, bytes, offset));
        }

        /// <summary>
        /// Writes text (UTF-8) into a byte array dataref from offset on: the
        /// text and one zero byte, or exactly length bytes, zero-padded or cut.
        /// </summary>
        public void SetString(string name, string text, int offset = 0, int length = -1)
        {
            NotNegative(offset, nameof(offset));
            using (Native.Enter())
            {
                byte[] value = Utf8.Text.Encode(text, nameof(text));
                int count = length < 0 ? Utf8.Text.Length + 1 : length;
                fixed (byte* v = value)
                fixed (byte* n = Utf8.Name.Encode(name, nameof(name)))
                    Check(Native.tarvo_set_string(Handle, n, v, Native.Size(count), Native.Size(offset)), name);
            }
        }

        // ---- services ------------------------------------------------------

        /// <summary>The three version numbers, in the order the simulator sends them.</summary>
        public Versions GetVersions()
        {
            using (Native.Enter())
            {
                int first, second, third;
                Check(Native.tarvo_get_versions(Handle, &first, &second, &third), "get versions");
                return new Versions(first, second, third);
            }
        }

        /// <summary>Makes the simulator reload its plugins.</summary>
        public void ReloadPlugins()
        {
            using (Native.Enter())
                Check(Native.tarvo_reload_plugins(Handle), "reload plugins");
        }

        /// <summary>Makes the simulator save the current situation under path (its file name).</summary>
        public void SaveSituation(string path)
        {
            using (Native.Enter())
            fixed (byte* p = Utf8.Text.Encode(path, nameof(path)))
                Check(Native.tarvo_save_situation(Handle, p), "save situation");
        }

        /// <summary>Shows text on the simulator's screen for duration (the plugin's unit: seconds).</summary>
        public void ShowMessage(string text, float duration)
        {
            using (Native.Enter())
            fixed (byte* t = Utf8.Text.Encode(text, nameof(text)))
                Check(Native.tarvo_show_message(Handle, t, duration), "show message");
        }

        /// <summary>Registers key codes, replacing earlier ones; <see cref="Reconnect"/> registers them again.</summary>
        public void RegisterHotkeys(params ushort[] codes)
        {
            ushort[] copy = (ushort[])NotNull(codes, nameof(codes)).Clone();
            using (Native.Enter())
            {
                SendHotkeys(copy);
                hotkeys = copy;
            }
        }

        private void SendHotkeys(ushort[] codes)
        {
            fixed (ushort* p = codes)
                Check(Native.tarvo_register_hotkeys(Handle, p, Native.Size(codes.Length)), "register hotkeys");
        }

        /// <summary>One state byte for each registered code, in order, as the simulator sends them.</summary>
        public byte[] QueryHotkeys()
        {
            using (Native.Enter())
            {
                var states = new byte[hotkeys?.Length ?? 0];
                fixed (byte* p = states)
                    Check(Native.tarvo_query_hotkeys(Handle, p, Native.Size(states.Length)), "query hotkeys");
                return states;
            }
        }

        /// <summary>Drops the registered hotkeys.</summary>
        public void UnregisterHotkeys()
        {
            using (Native.Enter())
            {
                Check(Native.tarvo_unregister_hotkeys(Handle), "unregister hotkeys");
                hotkeys = null;
            }
        }

        // ---- batches -------------------------------------------------------

        /// <summary>A new, empty batch that reads its datarefs in one exchange.</summary>
        public Getter CreateGetter() => new Getter(this);

        /// <summary>A new, empty batch that writes its datarefs in one exchange.</summary>
        public Setter CreateSetter() => new Setter(this);

        // Batches of the connection; a batch made while Dispose runs is
        // closed at once.
        internal void Adopt(Batch batch)
        {
            lock (batches)
                batches.Add(batch);
        }

        internal void Forget(Batch batch)
        {
            lock (batches)
                batches.Remove(batch);
        }
    }
}
