using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;

namespace Tarvo
{
    /// <summary>The three version numbers, in the order the simulator sends them.</summary>
    public struct Versions
    {
        public Versions(int first, int second, int third)
        {
            First = first;
            Second = second;
            Third = third;
        }

        public int First { get; }
        public int Second { get; }
        public int Third { get; }

        public override string ToString() => First + " " + Second + " " + Third;
    }

    /// <summary>
    /// One connection to the simulator's plugin, from <see cref="Tcp"/> or
    /// <see cref="Local"/>. Every call blocks until the simulator has answered
    /// and throws a <see cref="TarvoException"/> when it fails. Any thread may
    /// use any connection; calls take turns over one lock for the process.
    /// </summary>
    public sealed unsafe class Connection : IDisposable
    {
        /// <summary>The local channel the plugin serves.</summary>
        public const string DefaultChannel = "tarvo";
        /// <summary>The plugin's TCP port.</summary>
        public const int DefaultPort = 22610;

        private readonly string host;
        private readonly int port;
        private readonly List<Batch> batches = new List<Batch>();
        private int id;
        private int timeoutMs;
        private ushort[] hotkeys;

        private Connection(string host, int port)
        {
            this.host = host;
            this.port = port;
            id = Open(host, port);
        }

        ~Connection()
        {
            Destroy();
        }

        /// <summary>Connects over TCP to host (an IPv4 address or a host name).</summary>
        public static Connection Tcp(string host, int port = DefaultPort)
        {
            if (host == null)
                throw new ArgumentNullException(nameof(host));
            if (port < 1 || port > 65535)
                throw new ArgumentOutOfRangeException(nameof(port), "port must be between 1 and 65535");
            return new Connection(host, port);
        }

        /// <summary>Connects over the local channel (on Windows the named pipe \\.\pipe\channel).</summary>
        public static Connection Local(string channel = DefaultChannel)
        {
            if (channel == null)
                throw new ArgumentNullException(nameof(channel));
            return new Connection(channel, 0);
        }

        /// <summary>Where the connection goes: local:NAME or tcp:HOST:PORT.</summary>
        public string Endpoint => port == 0 ? "local:" + host : "tcp:" + host + ":" + port;

        // The flat handle; -1 once disposed.
        internal int Handle => id;

        // A new handle to the endpoint, or the exception for why not. Under the lock.
        private static int Open(string host, int port)
        {
            lock (Native.Gate)
            {
                byte[] name = Utf8.Name.Encode(host, port == 0 ? "channel" : "host");
                int handle = port == 0 ? Native.tarvo_connect_local(name)
                                       : Native.tarvo_connect_tcp_port(name, (ushort)port);
                if (handle >= 0)
                    return handle;
                int code = Native.tarvo_get_last_connect_error(out int sub);
                string text = Native.FromUtf8(Native.tarvo_get_last_connect_error_string());
                string where = port == 0 ? "the local channel \"" + host + "\"" : host + ":" + port;
                throw TarvoException.FromLastError(code, sub, text ?? "failed", "cannot connect to " + where);
            }
        }

        /// <summary>Closes the connection and every batch made through it. Again does nothing.</summary>
        public void Dispose()
        {
            Destroy();
            GC.SuppressFinalize(this);
        }

        private void Destroy()
        {
            lock (Native.Gate)
            {
                if (id < 0)
                    return;
                Native.tarvo_destroy(id);
                id = -1;
                foreach (Batch batch in batches)
                    batch.Closed();
                batches.Clear();
            }
        }

        /// <summary>
        /// Connects again to the same endpoint, after the simulator restarted
        /// or the transport failed. Batches carry over with their entries and
        /// values, registered ones are registered again, and so are the
        /// hotkeys; the time limit stays. On failure the connection is left as
        /// it was.
        /// </summary>
        public void Reconnect()
        {
            lock (Native.Gate)
            {
                CheckOpen();
                int fresh = Open(host, port);
                int old = id;
                var moved = new List<Batch>();
                try
                {
                    id = fresh;
                    if (timeoutMs > 0)
                        Check(Native.tarvo_set_timeout(fresh, timeoutMs), "set timeout");
                    foreach (Batch batch in batches)
                    {
                        batch.MoveTo(fresh);
                        moved.Add(batch);
                    }
                    if (hotkeys != null)
                        SendHotkeys(hotkeys);
                }
                catch
                {
                    foreach (Batch batch in moved)
                        batch.MoveBack();
                    id = old;
                    Native.tarvo_destroy(fresh);
                    throw;
                }
                foreach (Batch batch in moved)
                    batch.Moved();
                Native.tarvo_destroy(old);
            }
        }

        // ---- errors --------------------------------------------------------

        internal void CheckOpen()
        {
            if (id < 0)
                throw new ObjectDisposedException(nameof(Connection));
        }

        // The exception for the failure just reported. Under the lock.
        internal TarvoException Failure(string what)
        {
            int code = Native.tarvo_get_last_error(id, out int sub);
            string text = Native.FromUtf8(Native.tarvo_get_last_error_string(id));
            // Cleared once thrown, so that a later failure the library does
            // not record is never blamed on this one.
            Native.tarvo_clear_last_error(id);
            if (code <= 0)
                return new TarvoException(what + ": failed");
            return TarvoException.FromLastError(code, sub, text, what);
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
        /// The time limit for each wait for the simulator during a request;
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
                lock (Native.Gate)
                {
                    CheckOpen();
                    try
                    {
                        Check(Native.tarvo_set_timeout(id, ms), "set timeout");
                    }
                    catch (EntryPointNotFoundException)
                    {
                        throw new TarvoException("this libtarvo-0 has no time limits");
                    }
                    timeoutMs = ms;
                }
            }
        }

        private static int Milliseconds(TimeSpan limit)
        {
            if (limit == System.Threading.Timeout.InfiniteTimeSpan)
                return 0;
            if (limit <= TimeSpan.Zero || limit.TotalMilliseconds > int.MaxValue)
                throw new ArgumentOutOfRangeException(nameof(Timeout),
                    "a time limit is positive and below 25 days, or Timeout.InfiniteTimeSpan for none");
            // Rounded up: a limit below a millisecond must not become "none".
            return (int)Math.Ceiling(limit.TotalMilliseconds);
        }

        // ---- single datarefs -----------------------------------------------

        /// <summary>The int dataref name.</summary>
        public int GetInt(string name)
        {
            lock (Native.Gate)
            {
                if (Native.tarvo_get_int(out int value, id, Utf8.Name.Encode(name, nameof(name))) < 0)
                    Check(-1, name);
                return value;
            }
        }

        /// <summary>The float dataref name.</summary>
        public float GetFloat(string name)
        {
            lock (Native.Gate)
            {
                if (Native.tarvo_get_float(out float value, id, Utf8.Name.Encode(name, nameof(name))) < 0)
                    Check(-1, name);
                return value;
            }
        }

        /// <summary>The double dataref name.</summary>
        public double GetDouble(string name)
        {
            lock (Native.Gate)
            {
                if (Native.tarvo_get_double(out double value, id, Utf8.Name.Encode(name, nameof(name))) < 0)
                    Check(-1, name);
                return value;
            }
        }

        /// <summary>Sets the int dataref name.</summary>
        public void SetInt(string name, int value)
        {
            lock (Native.Gate)
                Check(Native.tarvo_set_int(id, Utf8.Name.Encode(name, nameof(name)), value), name);
        }

        /// <summary>Sets the float dataref name.</summary>
        public void SetFloat(string name, float value)
        {
            lock (Native.Gate)
                Check(Native.tarvo_set_float(id, Utf8.Name.Encode(name, nameof(name)), value), name);
        }

        /// <summary>Sets the double dataref name.</summary>
        public void SetDouble(string name, double value)
        {
            lock (Native.Gate)
                Check(Native.tarvo_set_double(id, Utf8.Name.Encode(name, nameof(name)), value), name);
        }

        // ---- arrays --------------------------------------------------------
        // Into the caller's memory: elements from element offset on, as many
        // as the destination holds; the number stored is returned.

        private int ReadArray(Kind kind, void* dest, int room, int offset, string name)
        {
            NotNegative(offset, nameof(offset));
            lock (Native.Gate)
                return (int)Check(Native.GetArray(kind, dest, room, offset, id, Utf8.Name.Encode(name, nameof(name))), name);
        }

        // Every element from offset on, in a new array.
        private T[] ReadAll<T>(Kind kind, int offset, string name) where T : struct
        {
            NotNegative(offset, nameof(offset));
            lock (Native.Gate)
            {
                void* all = Native.GetArrayNew(kind, out UIntPtr length, offset, id, Utf8.Name.Encode(name, nameof(name)));
                if (all == null)
                    Check(-1, name);
                try
                {
                    var values = new T[(int)length];
                    long bytes = (long)length * Marshal.SizeOf(typeof(T));
                    using (var pin = new Pin(values))
                        Buffer.MemoryCopy(all, pin.Address, bytes, bytes);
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
            lock (Native.Gate)
                Check(Native.SetArray(kind, id, Utf8.Name.Encode(name, nameof(name)), values, length, offset), name);
        }

        internal static void NotNegative(int value, string parameter)
        {
            if (value < 0)
                throw new ArgumentOutOfRangeException(parameter, "must not be negative");
        }

        internal static T NotNull<T>(T value, string parameter) where T : class =>
            value ?? throw new ArgumentNullException(parameter);

        private int ReadInto<T>(Kind kind, string name, T[] destination, int offset) where T : struct
        {
            using (var pin = new Pin(NotNull(destination, nameof(destination))))
                return ReadArray(kind, pin.Address, destination.Length, offset, name);
        }

        private void WriteFrom<T>(Kind kind, string name, T[] values, int offset) where T : struct
        {
            using (var pin = new Pin(NotNull(values, nameof(values))))
                WriteArray(kind, name, pin.Address, values.Length, offset);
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

#if TARVO_SPAN
        private int ReadInto<T>(Kind kind, string name, Span<T> destination, int offset) where T : struct
        {
            fixed (byte* p = &MemoryMarshal.GetReference(MemoryMarshal.AsBytes(destination)))
                return ReadArray(kind, p, destination.Length, offset, name);
        }

        private void WriteFrom<T>(Kind kind, string name, ReadOnlySpan<T> values, int offset) where T : struct
        {
            fixed (byte* p = &MemoryMarshal.GetReference(MemoryMarshal.AsBytes(values)))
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
            lock (Native.Gate)
            {
                byte[] value = Utf8.Text.Encode(text, nameof(text));
                int n = length < 0 ? Utf8.Text.Length + 1 : length;
                Check(Native.tarvo_set_string(id, Utf8.Name.Encode(name, nameof(name)), value, Native.Size(n), Native.Size(offset)), name);
            }
        }

        // ---- services ------------------------------------------------------

        /// <summary>The three version numbers, in the order the simulator sends them.</summary>
        public Versions GetVersions()
        {
            lock (Native.Gate)
            {
                Check(Native.tarvo_get_versions(id, out int first, out int second, out int third), "get versions");
                return new Versions(first, second, third);
            }
        }

        /// <summary>Makes the simulator reload its plugins.</summary>
        public void ReloadPlugins()
        {
            lock (Native.Gate)
                Check(Native.tarvo_reload_plugins(id), "reload plugins");
        }

        /// <summary>Makes the simulator save the current situation under path (its file name).</summary>
        public void SaveSituation(string path)
        {
            lock (Native.Gate)
                Check(Native.tarvo_save_situation(id, Utf8.Text.Encode(path, nameof(path))), "save situation");
        }

        /// <summary>Shows text on the simulator's screen for duration (the plugin's unit: seconds).</summary>
        public void ShowMessage(string text, float duration)
        {
            lock (Native.Gate)
                Check(Native.tarvo_show_message(id, Utf8.Text.Encode(text, nameof(text)), duration), "show message");
        }

        /// <summary>Registers key codes, replacing earlier ones; <see cref="Reconnect"/> registers them again.</summary>
        public void RegisterHotkeys(params ushort[] codes)
        {
            ushort[] copy = (ushort[])NotNull(codes, nameof(codes)).Clone();
            lock (Native.Gate)
            {
                SendHotkeys(copy);
                hotkeys = copy;
            }
        }

        private void SendHotkeys(ushort[] codes)
        {
            fixed (ushort* p = codes)
                Check(Native.tarvo_register_hotkeys(id, p, Native.Size(codes.Length)), "register hotkeys");
        }

        /// <summary>One state byte for each registered code, in order, as the simulator sends them.</summary>
        public byte[] QueryHotkeys()
        {
            lock (Native.Gate)
            {
                var states = new byte[hotkeys?.Length ?? 0];
                fixed (byte* p = states)
                    Check(Native.tarvo_query_hotkeys(id, p, Native.Size(states.Length)), "query hotkeys");
                return states;
            }
        }

        /// <summary>Drops the registered hotkeys.</summary>
        public void UnregisterHotkeys()
        {
            lock (Native.Gate)
            {
                Check(Native.tarvo_unregister_hotkeys(id), "unregister hotkeys");
                hotkeys = null;
            }
        }

        // ---- batches -------------------------------------------------------

        /// <summary>A new, empty batch that reads its datarefs in one exchange.</summary>
        public Getter CreateGetter() => new Getter(this);

        /// <summary>A new, empty batch that writes its datarefs in one exchange.</summary>
        public Setter CreateSetter() => new Setter(this);

        // Batches of the connection, kept under the lock.
        internal void Adopt(Batch batch) => batches.Add(batch);

        internal void Forget(Batch batch) => batches.Remove(batch);
    }
}
